// The descriptors of the agent program kept for its page: at a low descriptor limit, web sockets are
// opened until the agent answers an upgrade 503, the page is still served from the reserve, and once
// sockets close upgrades open again.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ReliabilitySupport.h"
#include "tests/support/LoopbackSocket.h"

namespace reliability {
namespace {

// Before, web sockets took descriptors until none was left: the next upgrade and the page went
// unanswered.
TEST(DescriptorReserve, WebSocketsPastTheReservesLineAreAnswered503AndThePageIsStillServed) {
    AgentChild agent(PSERVER_HTML_DOCS);
    ASSERT_NE(agent.port(), 0) << agent.output();
    const int port = agent.port();
    const rlimit limit{192, 192};
    ASSERT_EQ(::prlimit(agent.pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);

    std::vector<int> sockets;
    int last = 0;
    const auto began = std::chrono::steady_clock::now();
    // Bounded in count (more than the limit) and in time.
    for (int i = 0; i < 250 && std::chrono::steady_clock::now() - began < 60s; ++i) {
        const int fd = loopback::connectLoopback(port);
        ASSERT_GE(fd, 0);
        last = upgradeStatus(fd, origin);
        if (last != 101) {
            // A refusal ends the connection: nothing of a web socket follows it.
            EXPECT_TRUE(testsupport::readUntilClosed(fd, 3000ms).empty());
            close(fd);
            break;
        }
        sockets.push_back(fd);
    }
    EXPECT_EQ(last, 503);
    // The reserve is a sixteenth of the limit (at least 8): the sockets take nearly all the rest.
    EXPECT_GT(sockets.size(), 60u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(statusOf(httpExchange(port, getRequest(port, "/ux/index.html"))), 200) << i;
        const int fd = loopback::connectLoopback(port);
        EXPECT_EQ(upgradeStatus(fd, origin), 503) << i;
        close(fd);
    }

    for (size_t i = 0; i < 10; ++i) close(sockets[i]);
    sockets.erase(sockets.begin(), sockets.begin() + 10);
    // The agent sees the ends in its own time: a new upgrade opens once it has.
    int reopened = 0;
    for (int attempt = 0; attempt < 50 && reopened == 0; ++attempt) {
        const int fd = loopback::connectLoopback(port);
        if (upgradeStatus(fd, origin) == 101) {
            reopened = fd;
        } else {
            close(fd);
            std::this_thread::sleep_for(100ms);
        }
    }
    EXPECT_NE(reopened, 0);
    if (reopened > 0) close(reopened);
    for (const int fd : sockets) close(fd);
    EXPECT_TRUE(agent.running()) << agent.output();
}

}  // namespace
}  // namespace reliability
