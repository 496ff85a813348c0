// pserver-agent with the real pServerPlugin from this build, found at its default place beside the
// program: it serves the user interface on the port it announces and shuts down cleanly on SIGTERM.
// Uses the plug-in's port pool, so ctest runs it under the port_pool lock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "tests/support/AgentProcess.h"
#include "tests/support/HttpText.h"
#include "tests/support/LoopbackClient.h"
#include "tests/support/LoopbackSocket.h"
#include "tests/support/TemporaryFolder.h"

using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

TEST(RealPluginTest, AgentServesTheUserInterfaceOnTheAnnouncedPortAndStopsOnSigterm) {
    testsupport::TemporaryFolder work;
    testsupport::AgentProcess agent(
        testsupport::agentProgram(),
        {"--config-dir", work.file("config"), "--log-dir", work.file("log"), "--no-sample-service", "--set",
         std::string("PServer/DocumentRoot=") + SOURCE_HTML_DOCS});
    const std::optional<std::string> line = agent.readOutputLine();
    ASSERT_TRUE(line.has_value()) << agent.errorOutput();
    std::smatch match;
    ASSERT_TRUE(std::regex_match(*line, match, std::regex(R"(Serving http://127\.0\.0\.1:(\d+)/)"))) << *line;
    const int port = std::stoi(match[1]);
    EXPECT_GE(port, 35600);
    EXPECT_LE(port, 35800);

    const std::string origin = "http://127.0.0.1:" + std::to_string(port) + "/";
    const std::string reply = testsupport::httpExchange(
        port, "GET /ux/index.html HTTP/1.0\r\nReferer: " + origin + "\r\n\r\n", std::chrono::seconds(10));
    EXPECT_THAT(reply, StartsWith("HTTP/1.1 200")) << reply.substr(0, 200);
    EXPECT_THAT(reply, HasSubstr("<html"));

    agent.signal(SIGTERM);
    EXPECT_EQ(agent.waitForExit(), 0);
    EXPECT_EQ(agent.errorOutput(), "");
    EXPECT_FALSE(loopback::canConnect(port));
}

}  // namespace
