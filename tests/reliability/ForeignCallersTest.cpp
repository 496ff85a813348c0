// Another account's silent flood against the agent program of an optimised build: a process of the user
// `nobody` opens 6 000 connections to the agent and holds them without sending a byte, while the user's
// ten kept connections wait idle and new page requests go on. Every kept connection must stay usable
// once the flood is held and after three more seconds of it, the page
// must come within 10 ms at the 99th percentile, and the agent's resident size and descriptors must stay
// where they were (8 MiB, and the few refused connections it holds). Its figures mean something only
// in an optimised build without sanitizers, so only the trials build builds it.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "ReliabilitySupport.h"

namespace reliability {
namespace {

using Clock = std::chrono::steady_clock;

const char kForbidden[] =
    "HTTP/1.1 403 Forbidden\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 0\r\nConnection: "
    "close\r\n\r\n";
constexpr int kFlood = 6000;
constexpr int kKept = 10;
// The engine holds at most this many refused connections while their refusal drains.
constexpr long kRefusedHeldAtMost = 16;
constexpr auto kPageEvery = 20ms;
constexpr auto kHoldAfterFlood = 3s;
constexpr auto kTrialAtMost = 25s;

double percentile(std::vector<double> values, double share) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const size_t index = std::min(values.size() - 1, static_cast<size_t>(share * values.size()));
    return values[index];
}

// Room for the flood in the child (which inherits this process's limit) and in the agent (which raises
// its soft limit to the hard one): 16 384 descriptors, the hard limit raised as root may.
bool enoughDescriptors() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    constexpr rlim_t wanted = 16384;
    if (limit.rlim_cur >= wanted) return true;
    limit.rlim_max = std::max(limit.rlim_max, wanted);
    limit.rlim_cur = wanted;
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

TEST(ForeignCallers, SixThousandSilentConnectionsOfAnotherUserLeaveTheKeptConnectionsAndThePage) {
    if (::geteuid() != 0) GTEST_SKIP() << "a flood of another user needs root to switch users";
    ASSERT_TRUE(enoughDescriptors()) << "the descriptor limit could not be raised to 16 384";
    AgentChild agent(PSERVER_HTML_DOCS);
    ASSERT_NE(agent.port(), 0) << agent.output();
    const int port = agent.port();
    const std::string keptGet = "GET /ux/index.html HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nReferer: " + referer(port) + "\r\n\r\n";
    const std::string freshGet = getRequest(port, "/ux/index.html");

    std::vector<std::unique_ptr<Client>> kept;
    for (int i = 0; i < kKept; ++i) {
        kept.push_back(std::make_unique<Client>(port));
        ASSERT_TRUE(kept.back()->send(keptGet)) << i;
        const std::string reply = kept.back()->readReply();
        ASSERT_EQ(statusOf(reply), 200) << reply.substr(0, 200);
        ASSERT_FALSE(kept.back()->ended()) << i;
    }
    // A few pages first, so that what the agent grows by during the flood is the flood's.
    for (int i = 0; i < 50; ++i) httpExchange(port, freshGet);
    const long residentBefore = residentKiB(agent.pid());
    const long descriptorsBefore = descriptorsOf(agent.pid());
    ASSERT_GT(residentBefore, 0);
    ASSERT_GT(descriptorsBefore, 0);

    std::vector<double> pageMs;
    std::vector<std::string> failures;
    long residentPeak = residentBefore;
    long descriptorsPeak = descriptorsBefore;
    int keptRounds = 0;
    const auto keptRound = [&] {
        ++keptRounds;
        for (size_t i = 0; i < kept.size(); ++i) {
            const auto asked = Clock::now();
            const bool sent = kept[i]->send(keptGet);
            const std::string reply = kept[i]->readReply(2000ms);
            pageMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
            if (!sent || statusOf(reply) != 200 || kept[i]->ended()) {
                failures.push_back("round " + std::to_string(keptRounds) + ": kept connection " +
                                   std::to_string(i) + " answered '" + reply.substr(0, 40) + "'" +
                                   (kept[i]->ended() ? ", ended" : ""));
            }
        }
    };

    const auto began = Clock::now();
    // Bounded well within the request time-out, which the idle kept connections must not reach.
    testsupport::SilentConnectionsAs flood(testsupport::nobody(), port, kFlood, 15s, kForbidden);
    int opened = -1;
    auto floodDone = Clock::time_point::max();
    int64_t floodMs = -1;
    for (int round = 0; Clock::now() - began < kTrialAtMost; ++round) {
        if (opened < 0) {
            opened = flood.waitOpened(0ms);
            if (opened >= 0) {
                floodDone = Clock::now();
                floodMs = std::chrono::duration_cast<std::chrono::milliseconds>(floodDone - began).count();
                // Idle through the whole flood, as a browser's connections are between two clicks.
                keptRound();
            }
        }
        if (opened >= 0 && Clock::now() - floodDone > kHoldAfterFlood) break;
        const auto asked = Clock::now();
        const std::string answer = httpExchange(port, freshGet, 2000ms);
        pageMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
        if (statusOf(answer) != 200) failures.push_back("a new page answered '" + answer.substr(0, 40) + "'");
        residentPeak = std::max(residentPeak, residentKiB(agent.pid()));
        descriptorsPeak = std::max(descriptorsPeak, descriptorsOf(agent.pid()));
        std::this_thread::sleep_for(kPageEvery);
    }
    // Every kept connection once more, with the flood still held.
    keptRound();
    residentPeak = std::max(residentPeak, residentKiB(agent.pid()));
    const int refused = flood.release();

    const double p50 = percentile(pageMs, 0.50), p99 = percentile(pageMs, 0.99);
    std::printf(
        "%d silent connections of another user opened in %lld ms (%d answered the 403 and ended); "
        "%zu pages beside them: median %.2f ms, p99 %.2f ms, slowest %.2f ms; %d rounds over %d kept "
        "connections, %zu failures; agent resident KiB before %ld, peak %ld (+%ld); descriptors before %ld, "
        "peak %ld\n",
        opened, static_cast<long long>(floodMs), refused, pageMs.size(), p50, p99, percentile(pageMs, 1.0),
        keptRounds, kKept, failures.size(), residentBefore, residentPeak, residentPeak - residentBefore,
        descriptorsBefore, descriptorsPeak);
    RecordProperty("page_p99_us", static_cast<int>(p99 * 1000));
    RecordProperty("resident_growth_kib", static_cast<int>(residentPeak - residentBefore));

    EXPECT_EQ(opened, kFlood) << "the flood did not hold: the trial proves nothing";
    EXPECT_EQ(refused, kFlood);
    EXPECT_TRUE(failures.empty()) << failures.size() << " failures, first: " << failures.front();
    EXPECT_GE(pageMs.size(), 100u);
    EXPECT_LE(p99, 10.0);
    EXPECT_LE(residentPeak - residentBefore, 8 * 1024);
    // Beside the refused ones it holds, the agent may have one in its hands from its listen queue, the
    // page connection it is closing (the client sees its end before the close), the log file its first
    // refusal line opens, and its status file's temporary while it replaces that file; and the loops that
    // had checked no caller before have opened their netlink socket meanwhile.
    EXPECT_LE(descriptorsPeak, descriptorsBefore + kRefusedHeldAtMost + 5 + processfigures::agentLoops());
    EXPECT_TRUE(agent.running()) << agent.output();
}

}  // namespace
}  // namespace reliability
