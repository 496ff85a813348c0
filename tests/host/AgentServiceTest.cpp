// pserver-agent as a user service, run as a real process with the listening test plug-in: the service
// manager's notifications on a real NOTIFY_SOCKET, the runtime file (one agent per configuration folder,
// --url, a file left by a killed agent), and the exit code when nothing listens.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <regex>

#include "DatagramSocket.h"
#include "tests/support/AgentProcess.h"
#include "tests/support/LoopbackSocket.h"
#include "tests/support/TemporaryFolder.h"

using ::testing::HasSubstr;
using testsupport::TemporaryFolder;

namespace {

std::string listeningPlugin() {
    return std::string(TEST_PLUGIN_DIR) + "/host_test_listening_plugin.so";
}

std::vector<std::string> environmentWith(const std::vector<std::string>& extra) {
    std::vector<std::string> entries = {"PATH=/usr/bin:/bin"};
    entries.insert(entries.end(), extra.begin(), extra.end());
    return entries;
}

// The agent program with its folders below one temporary folder (config, log, run) or given ones.
class Agent : public testsupport::AgentProcess {
  public:
    Agent(const std::vector<std::string>& arguments, const std::vector<std::string>& environment = {})
        : testsupport::AgentProcess(testsupport::agentProgram(), arguments,
                                    {"", {}, true, environmentWith(environment)}) {}
};

class AgentServiceTest : public ::testing::Test {
  protected:
    std::vector<std::string> folders(const std::string& config = "config") {
        return {"--config-dir",   work.file(config), "--log-dir",
                work.file("log"), "--runtime-dir",   work.file("run")};
    }
    std::vector<std::string> serving(const std::string& config = "config") {
        std::vector<std::string> arguments = folders(config);
        for (const char* argument : {"--no-sample-service", "--plugin"}) arguments.push_back(argument);
        arguments.push_back(listeningPlugin());
        return arguments;
    }
    // --url for the folders: exit code and what it printed on either stream.
    std::pair<int, std::string> url(const std::string& config = "config") {
        std::vector<std::string> arguments = folders(config);
        arguments.push_back("--url");
        Agent query(arguments);
        const int code = query.waitForExit();
        return {code, query.remainingOutput() + query.errorOutput()};
    }
    static std::string addressOf(int port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

    TemporaryFolder work;
};

TEST_F(AgentServiceTest, TellsTheServiceManagerItIsReadyWithItsAddressThenThatItStops) {
    DatagramSocket manager(work.file("notify"));
    Agent agent(serving(), {"NOTIFY_SOCKET=" + work.file("notify")});
    const std::optional<std::string> ready = manager.receive();
    ASSERT_TRUE(ready.has_value()) << "no notification; agent output: " << agent.outputSoFar();
    std::smatch match;
    ASSERT_TRUE(
        std::regex_match(*ready, match, std::regex(R"(READY=1\nSTATUS=Serving http://127\.0\.0\.1:(\d+)/)")))
        << *ready;
    const int port = std::stoi(match[1]);
    // Ready means bound: the port takes connections when the message arrives.
    EXPECT_TRUE(loopback::canConnect(port));
    EXPECT_EQ(agent.waitForServingPort(), port);
    EXPECT_FALSE(manager.receive(std::chrono::milliseconds(200)).has_value())
        << "nothing more until the stop";

    agent.signal(SIGTERM);
    const std::optional<std::string> stopping = manager.receive();
    ASSERT_TRUE(stopping.has_value());
    EXPECT_THAT(*stopping, ::testing::StartsWith("STOPPING=1\n"));
    EXPECT_EQ(agent.waitForExit(), 0);
}

TEST_F(AgentServiceTest, ASecondAgentOnTheSameConfigurationFolderNamesTheFirstAndExits3) {
    Agent first(serving());
    const int port = first.waitForServingPort();
    ASSERT_NE(port, 0) << first.errorOutput();

    Agent second(serving());
    const int code = second.waitForExit();
    // Its output can be read only once it has ended.
    if (code != 3) second.stop();
    EXPECT_EQ(code, 3);
    const std::string error = second.errorOutput();
    EXPECT_THAT(error, HasSubstr("an agent already runs on " + work.file("config")));
    EXPECT_THAT(error, HasSubstr("process " + std::to_string(first.pid()) + ", serving " + addressOf(port)));
    EXPECT_EQ(second.remainingOutput(), "");

    // Another configuration folder is another agent, even with the same runtime folder.
    Agent other(serving("other-config"));
    const int otherPort = other.waitForServingPort();
    EXPECT_NE(otherPort, 0) << other.errorOutput();
    EXPECT_EQ(url("config"), std::make_pair(0, addressOf(port) + "\n"));
    EXPECT_EQ(url("other-config"), std::make_pair(0, addressOf(otherPort) + "\n"));

    EXPECT_EQ(first.stop(), 0);
    EXPECT_EQ(other.stop(), 0);
    // Removed at stop.
    EXPECT_TRUE(std::filesystem::is_empty(work.file("run")));
    EXPECT_EQ(url().first, 1);
}

// The lock lives with the configuration folder: another runtime folder is no way round it, and --url
// finds the agent of a configuration folder wherever its runtime file is.
TEST_F(AgentServiceTest, OneAgentPerConfigurationFolderWhateverItsRuntimeFolder) {
    Agent first(serving());
    const int port = first.waitForServingPort();
    ASSERT_NE(port, 0) << first.errorOutput();

    std::vector<std::string> elsewhere = serving();
    *std::find(elsewhere.begin(), elsewhere.end(), work.file("run")) = work.file("other-run");
    Agent second(elsewhere);
    const int code = second.waitForExit();
    if (code != 3) second.stop();
    EXPECT_EQ(code, 3);
    EXPECT_THAT(second.errorOutput(),
                HasSubstr("process " + std::to_string(first.pid()) + ", serving " + addressOf(port)));
    EXPECT_TRUE(std::filesystem::is_empty(work.file("other-run")));

    const struct {
        const char* why;
        std::vector<std::string> arguments;
    } queries[] = {
        {"the configuration folder alone", {"--url", "--config-dir", work.file("config")}},
        {"another runtime folder",
         {"--url", "--config-dir", work.file("config"), "--runtime-dir", work.file("x")}},
    };
    for (const auto& query : queries) {
        Agent url(query.arguments);
        EXPECT_EQ(url.waitForExit(), 0) << query.why << url.errorOutput();
        EXPECT_EQ(url.remainingOutput(), addressOf(port) + "\n") << query.why;
    }
    EXPECT_EQ(first.stop(), 0);
    Agent after({"--url", "--config-dir", work.file("config")});
    EXPECT_EQ(after.waitForExit(), 1);
}

TEST_F(AgentServiceTest, AFileLeftByAKilledAgentCountsAsNone) {
    {
        Agent killed(serving());
        ASSERT_NE(killed.waitForServingPort(), 0) << killed.errorOutput();
        killed.signal(SIGKILL);
        EXPECT_EQ(killed.waitForExit(), -1);
    }
    ASSERT_FALSE(std::filesystem::is_empty(work.file("run"))) << "the killed agent's file stays";
    const auto [code, text] = url();
    EXPECT_EQ(code, 1);
    EXPECT_THAT(text, HasSubstr("no agent runs on " + work.file("config")));

    Agent next(serving());
    const int port = next.waitForServingPort();
    ASSERT_NE(port, 0) << next.errorOutput();
    EXPECT_EQ(url(), std::make_pair(0, addressOf(port) + "\n"));
    EXPECT_EQ(next.stop(), 0);
}

TEST_F(AgentServiceTest, ExitsWith2WhenThePluginOpensNoPortAndLeavesNoRuntimeFile) {
    // A key of the test plug-in's own, which --set does not take: the store has it.
    std::filesystem::create_directories(work.file("config"));
    testsupport::writeFile(work.file("config/machine.conf"), "Test/Listen=false\n");
    Agent agent(serving());
    EXPECT_EQ(agent.waitForExit(), 2);
    EXPECT_THAT(agent.remainingOutput(), HasSubstr("Nothing is listening"));
    EXPECT_TRUE(std::filesystem::is_empty(work.file("run")));
    // The plug-in was stopped and unloaded on the way out, as at any stop.
    const std::string pluginLog = testsupport::readFile(work.file("log/listening_plugin.log"));
    EXPECT_THAT(pluginLog, HasSubstr("] stopped\n"));
    EXPECT_THAT(pluginLog, HasSubstr("] destroyed\n"));
}

TEST_F(AgentServiceTest, VersionAndUrlWithNothingRunning) {
    Agent version({"--version"});
    EXPECT_EQ(version.waitForExit(), 0);
    EXPECT_EQ(version.remainingOutput(), "pserver-agent " PSERVER_VERSION "\n");
    EXPECT_EQ(url().first, 1);
    EXPECT_FALSE(std::filesystem::exists(work.file("log"))) << "--url starts nothing";
}

}  // namespace
