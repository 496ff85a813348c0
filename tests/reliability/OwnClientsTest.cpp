// The user's own clients against the agent program of an optimised build: thousands of web sockets at a
// 4 096 descriptor limit beside the page, a small UI call behind forty bodies that never come, and three
// hundred web sockets that each hold an unfinished 1 MiB frame, then close. What is measured (the page's
// latency, the call's, the agent's resident size) means something only without sanitizers and debug
// code, so the trials are built in optimised builds alone (label release_trial).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ReliabilitySupport.h"
#include "tests/support/ClientFrames.h"
#include "tests/support/LoopbackSocket.h"

namespace reliability {
namespace {

using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point from) {
    return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

double percentile(std::vector<double> values, double share) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t at =
        std::min(values.size() - 1, static_cast<size_t>(share * static_cast<double>(values.size())));
    return values[at];
}

// Before the reserve, 3 978 web sockets left the agent no descriptor to take the page's connection with:
// the page waited until sockets closed. Now upgrades past the reserve's line are answered 503 and the page
// is served from the reserve.
TEST(OwnClients, FourThousandWebSocketsAtA4096DescriptorLimitLeaveThePageWithinTenMilliseconds) {
    constexpr int kSockets = 4000;
    constexpr int kPages = 300;
    AgentChild agent(PSERVER_HTML_DOCS);
    ASSERT_NE(agent.port(), 0) << agent.output();
    // The limit of a user whose soft limit was raised to a hard limit of 4 096, as the agent does.
    const rlimit limit{4096, 4096};
    ASSERT_EQ(::prlimit(agent.pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
    const int port = agent.port();
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);

    std::vector<int> sockets;
    int opened = 0, unavailable = 0, unanswered = 0, other = 0;
    const auto began = Clock::now();
    // Bounded in count and time; a run of unanswered upgrades means the agent takes no more.
    for (int i = 0; i < kSockets && Clock::now() - began < 90s && unanswered < 5; ++i) {
        const int fd = loopback::connectLoopback(port);
        ASSERT_GE(fd, 0) << i;
        const int status = upgradeStatus(fd, origin, 2000);
        if (status == 101) {
            ++opened;
            sockets.push_back(fd);
            continue;
        }
        status == 503 ? ++unavailable : status == 0 ? ++unanswered : ++other;
        close(fd);
    }
    const double openingMs = millisecondsSince(began);

    std::vector<double> pageMs;
    int failed = 0;
    const auto pagesBegan = Clock::now();
    for (int i = 0; i < kPages && failed < 5 && Clock::now() - pagesBegan < 60s; ++i) {
        const auto asked = Clock::now();
        const std::string answer = httpExchange(port, getRequest(port, "/ux/index.html"), 2000ms);
        pageMs.push_back(millisecondsSince(asked));
        if (statusOf(answer) != 200) ++failed;
        std::this_thread::sleep_for(5ms);
    }
    for (const int fd : sockets) close(fd);

    const double p99 = percentile(pageMs, 0.99);
    std::printf(
        "%d upgrades in %.0f ms: %d opened, %d answered 503, %d unanswered, %d other; page asked %zu "
        "times: median %.2f ms, p99 %.2f ms, slowest %.2f ms, %d failed\n",
        opened + unavailable + unanswered + other, openingMs, opened, unavailable, unanswered, other,
        pageMs.size(), percentile(pageMs, 0.5), p99, percentile(pageMs, 1.0), failed);
    RecordProperty("web_sockets_opened", opened);
    RecordProperty("answered_503", unavailable);
    RecordProperty("page_p99_us", static_cast<int>(p99 * 1000));
    EXPECT_EQ(opened + unavailable, kSockets) << unanswered << " unanswered, " << other << " other";
    EXPECT_GT(opened, 3000) << "the reserve takes more than it should";
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(pageMs.size(), static_cast<size_t>(kPages));
    EXPECT_LE(p99, 10.0);
    EXPECT_TRUE(agent.running()) << agent.output();
}

// Before, a body of 7 bytes whose second half came in a second write waited behind the bodies that had
// taken all body room, for their whole request time-out and longer (29 s behind 16, over 70 s behind
// 40). A body this small never waits behind larger ones.
TEST(OwnClients, ASplitSevenByteCallBehindFortySilentBodiesIsAnsweredWithinAHundredMilliseconds) {
    constexpr int kSilent = 40;
    AgentChild agent(PSERVER_HTML_DOCS);
    ASSERT_NE(agent.port(), 0) << agent.output();
    const int port = agent.port();
    const std::string head = screenedCallHead(port, 1048576);
    std::vector<int> silent;
    for (int i = 0; i < kSilent; ++i) {
        const int fd = loopback::connectLoopback(port);
        ASSERT_GE(fd, 0) << i;
        ASSERT_TRUE(loopback::sendAll(fd, head + "domId=")) << i;
        silent.push_back(fd);
    }
    // Every one of them has been screened and holds its room, or waits for it.
    std::this_thread::sleep_for(500ms);

    const std::string call = postRequest(port, "/UpdateServiceProxySkeleton/init.svc", "domId=1");
    Client client(port);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(call.substr(0, call.size() - 4)));
    std::this_thread::sleep_for(20ms);
    const auto secondWrite = Clock::now();
    ASSERT_TRUE(client.send(call.substr(call.size() - 4)));
    const std::string answer = client.readReply(80000ms);
    const double tookMs = millisecondsSince(secondWrite);
    for (const int held : silent) close(held);

    std::printf("7-byte call behind %d silent 1 MiB bodies: status %d after %.2f ms\n", kSilent,
                statusOf(answer), tookMs);
    RecordProperty("call_us", static_cast<int>(tookMs * 1000));
    EXPECT_EQ(statusOf(answer), 200) << answer;
    EXPECT_LE(tookMs, 100.0);
    EXPECT_TRUE(agent.running()) << agent.output();
}

// Before, 300 web sockets each holding an unfinished 1 MiB frame took the agent from 64 to 362 MiB, and
// 261 MiB were still held after they had closed. Unfinished frames share one bound, and what they held is
// given back to the system once they are gone.
TEST(OwnClients, ThreeHundredUnfinishedFramesGiveTheirMemoryBackWithinAMinute) {
    constexpr int kSockets = 300;
    constexpr size_t kFrame = size_t{1} << 20;
    AgentChild agent(PSERVER_HTML_DOCS);
    ASSERT_NE(agent.port(), 0) << agent.output();
    const int port = agent.port();
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);
    // The page once, so that what serving it takes is in the figure before.
    ASSERT_EQ(statusOf(httpExchange(port, getRequest(port, "/ux/index.html"))), 200);
    const long before = residentKiB(agent.pid());

    // One whole 1 MiB message first, as a client may send: once its buffer has been given back, the C
    // library serves blocks of that size from its heaps rather than mapping each of its own.
    const std::string message = testframes::clientFrame(true, 0x1, std::string(kFrame, 'u'));
    {
        const int fd = loopback::connectLoopback(port);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(upgradeStatus(fd, origin, 3000), 101);
        ASSERT_TRUE(
            loopback::sendAll(fd, message + testframes::clientFrame(true, 0x8, std::string("\x03\xe8"))));
        EXPECT_TRUE(drainUntilEnd(fd, 5s).ended);
        close(fd);
    }
    // Everything of a 1 MiB text frame but its last byte.
    const std::string unfinished = message.substr(0, message.size() - 1);
    std::vector<int> sockets;
    for (int i = 0; i < kSockets; ++i) {
        const int fd = loopback::connectLoopback(port);
        ASSERT_GE(fd, 0) << i;
        ASSERT_EQ(upgradeStatus(fd, origin, 3000), 101) << i;
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
        sockets.push_back(fd);
    }
    std::vector<size_t> sent(kSockets, 0);
    int ended = 0;
    long peak = before;
    const auto began = Clock::now();
    // Round after round until every socket has sent its frame but the last byte or was ended; bounded in
    // time and in rounds.
    for (int round = 0; round < 100000 && Clock::now() - began < 40s; ++round) {
        bool pending = false;
        for (int i = 0; i < kSockets; ++i) {
            if (sockets[i] < 0 || sent[i] == unfinished.size()) continue;
            const ssize_t n = ::send(sockets[i], unfinished.data() + sent[i], unfinished.size() - sent[i],
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) sent[i] += static_cast<size_t>(n);
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                close(sockets[i]);
                sockets[i] = -1;
                ++ended;
                continue;
            }
            pending = pending || sent[i] < unfinished.size();
        }
        if (round % 64 == 0) peak = std::max(peak, residentKiB(agent.pid()));
        if (!pending) break;
        std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(500ms);
    peak = std::max(peak, residentKiB(agent.pid()));
    int whole = 0;
    for (int i = 0; i < kSockets; ++i) whole += sockets[i] >= 0 && sent[i] == unfinished.size() ? 1 : 0;
    for (int& fd : sockets) {
        if (fd >= 0) close(fd);
    }
    const auto closed = Clock::now();
    long after = residentKiB(agent.pid());
    // Polled once a second for a minute at most.
    while (after - before > 16 * 1024 && Clock::now() - closed < 60s) {
        std::this_thread::sleep_for(1s);
        after = residentKiB(agent.pid());
    }
    const double backMs = millisecondsSince(closed);

    std::printf(
        "%d web sockets: %d sent all but the last byte of a 1 MiB frame, %d were ended while sending; "
        "resident KiB before %ld, at the most %ld, %ld after %.0f ms closed\n",
        kSockets, whole, ended, before, peak, after, backMs);
    RecordProperty("resident_growth_kib", static_cast<int>(peak - before));
    RecordProperty("resident_after_kib", static_cast<int>(after - before));
    // Unfinished frames share 16 MiB; the rest of the growth is what serving 300 sockets takes.
    EXPECT_LE(peak - before, 48 * 1024) << "resident KiB before " << before << ", at the most " << peak;
    EXPECT_LE(after - before, 16 * 1024) << "resident KiB before " << before << ", after " << after;
    EXPECT_EQ(statusOf(httpExchange(port, getRequest(port, "/ux/index.html"))), 200);
    EXPECT_TRUE(agent.running()) << agent.output();
}

}  // namespace
}  // namespace reliability
