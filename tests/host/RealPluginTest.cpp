// pserver-agent with the real pServerPlugin from this build, found at its default place beside the
// program: it serves the user interface on the port it announces and shuts down cleanly on SIGTERM.
// Uses the plug-in's port pool, so ctest runs it under the port_pool lock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "AgentProcess.h"
#include "TestFiles.h"

using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

TEST(RealPluginTest, AgentServesTheUserInterfaceOnTheAnnouncedPortAndStopsOnSigterm) {
    TemporaryDirectory work;
    agenttest::AgentProcess agent({"--config-dir", work.file("config"), "--log-dir", work.file("log"),
                                   "--no-sample-service", "--set",
                                   std::string("PServer/DocumentRoot=") + SOURCE_HTML_DOCS});
    const std::optional<std::string> line = agent.readOutputLine();
    ASSERT_TRUE(line.has_value()) << agent.errorOutput();
    std::smatch match;
    ASSERT_TRUE(std::regex_match(*line, match, std::regex(R"(Serving http://127\.0\.0\.1:(\d+)/)"))) << *line;
    const int port = std::stoi(match[1]);
    EXPECT_GE(port, 35600);
    EXPECT_LE(port, 35800);

    const std::string origin = "http://127.0.0.1:" + std::to_string(port) + "/";
    const std::string reply = agenttest::httpGet(port, "/ux/index.html", "Referer: " + origin + "\r\n");
    EXPECT_THAT(reply, StartsWith("HTTP/1.1 200")) << reply.substr(0, 200);
    EXPECT_THAT(reply, HasSubstr("<html"));

    agent.signal(SIGTERM);
    EXPECT_EQ(agent.waitForExit(), 0);
    EXPECT_EQ(agent.errorOutput(), "");
    EXPECT_FALSE(agenttest::canConnect(port));
}

}  // namespace
