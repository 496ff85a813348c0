// Callers of another account through the real agent program with the real plug-in: their owner is known
// at accept, so their connection gets the caller refusal at once, without its head being waited for, and
// ends; a flood of such connections holding silent is neither kept nor counted among the user's own, so
// the user's kept connections go on being served and the agent's descriptors stay where they were.
// Switching users needs root; the agent takes a port of the shared pool (these tests run under its lock).
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "FrontFixture.h"
#include "tests/support/AgentProcess.h"
#include "tests/support/ProcessFigures.h"

namespace webtest {
namespace {

using processfigures::descriptorsOf;
using testsupport::bodyOf;
using testsupport::Client;
using testsupport::ClientSocket;
using testsupport::headerOf;
using testsupport::httpExchangeAs;
using testsupport::PluginAgent;
using testsupport::SilentConnectionsAs;
using testsupport::statusOf;

const char kForbidden[] =
    "HTTP/1.1 403 Forbidden\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 0\r\nConnection: "
    "close\r\n\r\n";
const char kIndex[] = "<html>front index</html>";
// The engine holds at most this many refused connections while their refusal drains; the rest are
// closed at accept.
constexpr long kRefusedHeldAtMost = 16;

// This process's descriptor limit, soft and hard, lowered to `most` until restore (or the end of the
// scope): a child started meanwhile keeps it, and the agent, which raises its soft limit to the hard
// one, cannot go past it. Raising it back needs root.
class LoweredDescriptorLimit {
  public:
    explicit LoweredDescriptorLimit(rlim_t most) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        const rlimit lowered{std::min(most, saved_.rlim_cur), std::min(most, saved_.rlim_max)};
        ::setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~LoweredDescriptorLimit() { restore(); }
    void restore() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

  private:
    rlimit saved_{};
};

class AgentFrontCallers : public AgentSuite {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "switching users needs root";
        AgentSuite::SetUp();
    }
};

TEST_F(AgentFrontCallers, AnotherUsersConnectionIsRefusedAtOnceWithoutSendingAHead) {
    for (const ClientSocket socket : {ClientSocket::Ipv4, ClientSocket::MappedIpv6}) {
        const auto began = std::chrono::steady_clock::now();
        // Nothing is sent: the exchange reads what comes until the agent ends the connection.
        EXPECT_EQ(httpExchangeAs(testsupport::nobody(), port, "", socket), kForbidden)
            << static_cast<int>(socket);
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(1000))
            << static_cast<int>(socket);
    }
    // Root is allowed as before, and a refused caller that does send a head gets the same refusal.
    const std::string get =
        request("GET", "/index.html",
                "Referer: http://127.0.0.1:" + std::to_string(port) + "/\r\nConnection: close\r\n");
    EXPECT_EQ(bodyOf(httpExchangeAs({0, 0}, port, get)), kIndex);
    EXPECT_EQ(httpExchangeAs(testsupport::nobody(), port, get + get), kForbidden);
}

TEST(AgentFrontCallerFlood, SilentConnectionsOfAnotherUserNeitherPushOutKeptOnesNorHoldDescriptors) {
    if (::geteuid() != 0) GTEST_SKIP() << "switching users needs root";
    const auto root = makeDocumentRoot();
    // The agent keeps at most half its descriptor limit waiting: 512 here, fewer than the flood.
    LoweredDescriptorLimit limit(1024);
    PluginAgent agent(root->path());
    limit.restore();
    ASSERT_NE(agent.port(), 0) << agent.output();
    const int port = agent.port();
    const std::string get =
        request("GET", "/index.html", "Referer: http://127.0.0.1:" + std::to_string(port) + "/\r\n");

    std::vector<std::unique_ptr<Client>> kept;
    for (int i = 0; i < 10; ++i) {
        kept.push_back(std::make_unique<Client>(port));
        ASSERT_TRUE(kept.back()->send(get)) << i;
        const std::string reply = kept.back()->readReply();
        ASSERT_EQ(headerOf(reply, "Connection"), "keep-alive") << reply;
    }
    const long descriptorsBefore = descriptorsOf(agent.pid());
    ASSERT_GT(descriptorsBefore, 0);

    constexpr int kFlood = 800;
    SilentConnectionsAs flood(testsupport::nobody(), port, kFlood, std::chrono::seconds(20), kForbidden);
    ASSERT_EQ(flood.waitOpened(std::chrono::seconds(30)), kFlood);
    // The agent may still be taking the last of them from its listen queue: one in its hands. The loops
    // that had checked no caller before have opened their netlink socket meanwhile.
    EXPECT_LE(descriptorsOf(agent.pid()),
              descriptorsBefore + kRefusedHeldAtMost + 2 + processfigures::agentLoops());
    for (size_t i = 0; i < kept.size(); ++i) {
        ASSERT_TRUE(kept[i]->send(get)) << i;
        const std::string reply = kept[i]->readReply();
        EXPECT_EQ(statusOf(reply), 200) << i << ": " << reply;
        EXPECT_EQ(bodyOf(reply), kIndex) << i;
        EXPECT_FALSE(kept[i]->ended()) << i;
    }
    EXPECT_EQ(flood.release(), kFlood);
    EXPECT_TRUE(agent.running()) << agent.output();
}

}  // namespace
}  // namespace webtest
