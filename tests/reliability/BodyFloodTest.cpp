// Bodies that never come, against the agent program of the release build: 80 service calls that pass
// every check and declare the largest body allowed (1 MiB), half of them silent after their head and
// half sending a byte every 2 s, more than the front's 50 workers. The interface's page is asked for
// four times a second throughout and must come within 1 s every time, while every one of the 80 is
// still held open (none refused). Its figures mean something only in an optimised build without
// sanitizers, so only the release build (build/) builds it; scripts/test.sh runs it there.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "ReliabilitySupport.h"
#include "tests/support/LoopbackSocket.h"

namespace reliability {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSilent = 40;
constexpr int kTricklers = 40;
constexpr auto kTrial = 30s;
constexpr auto kTrickleEvery = 2s;
constexpr auto kPageEvery = 250ms;
constexpr auto kPageLimit = 1000ms;

// true while the server has neither answered, closed nor reset the connection.
bool stillWaiting(int fd) {
    char c;
    const ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

TEST(BodyFlood, EightyScreenedBodiesThatNeverComeLeaveThePageWithinASecond) {
    AgentChild agent(PSERVER_HTML_DOCS);
    ASSERT_NE(agent.port(), 0) << agent.output();
    const int port = agent.port();
    const std::string head = screenedCallHead(port, 1048576);

    std::vector<int> silent, tricklers;
    for (int i = 0; i < kSilent + kTricklers; ++i) {
        const int fd = loopback::connectLoopback(port);
        ASSERT_GE(fd, 0) << i;
        ASSERT_TRUE(loopback::sendAll(fd, head + "domId=")) << i;
        (i % 2 == 0 ? silent : tricklers).push_back(fd);
    }
    const auto began = Clock::now();

    std::atomic<bool> done{false};
    std::thread trickle([&] {
        // Bounded by the trial's length: at most kTrial / kTrickleEvery rounds.
        while (!done.load() && Clock::now() - began < kTrial) {
            for (int fd : tricklers) send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            for (auto slept = 0ms; slept < kTrickleEvery && !done.load(); slept += 50ms) {
                std::this_thread::sleep_for(50ms);
            }
        }
    });

    std::vector<double> pageMs;
    std::vector<std::string> failures;
    int heldAtTheEnd = -1;
    while (Clock::now() - began < kTrial) {
        const auto asked = Clock::now();
        const std::string answer = httpExchange(port, getRequest(port, "/ux/index.html"), 5000ms);
        const auto took = Clock::now() - asked;
        pageMs.push_back(std::chrono::duration<double, std::milli>(took).count());
        if (statusOf(answer) != 200 || took > kPageLimit) {
            failures.push_back(
                "at " +
                std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(asked - began).count()) +
                " ms: status " + std::to_string(statusOf(answer)) + " after " +
                std::to_string(static_cast<long>(pageMs.back())) + " ms");
        }
        // Just before their request time-out (30 s from their head) every call must still be held.
        if (heldAtTheEnd < 0 && Clock::now() - began > kTrial - 2s) {
            heldAtTheEnd = 0;
            for (int fd : silent) heldAtTheEnd += stillWaiting(fd) ? 1 : 0;
            for (int fd : tricklers) heldAtTheEnd += stillWaiting(fd) ? 1 : 0;
        }
        std::this_thread::sleep_for(kPageEvery);
    }
    done.store(true);
    trickle.join();
    for (int fd : silent) close(fd);
    for (int fd : tricklers) close(fd);

    std::vector<double> sorted = pageMs;
    std::sort(sorted.begin(), sorted.end());
    std::printf(
        "page asked %zu times in %lld s beside %d silent and %d trickling bodies: median %.2f ms, "
        "slowest %.2f ms; %d of %d bodies still held 2 s before the end\n",
        sorted.size(), static_cast<long long>(kTrial.count()), kSilent, kTricklers,
        sorted.empty() ? 0.0 : sorted[sorted.size() / 2], sorted.empty() ? 0.0 : sorted.back(), heldAtTheEnd,
        kSilent + kTricklers);
    EXPECT_GE(pageMs.size(), 60u);
    EXPECT_TRUE(failures.empty()) << failures.size() << " slow or failed pages, first: " << failures.front();
    EXPECT_EQ(heldAtTheEnd, kSilent + kTricklers) << "the flood did not hold: the trial proves nothing";
    EXPECT_TRUE(agent.running()) << agent.output();
}

}  // namespace
}  // namespace reliability
