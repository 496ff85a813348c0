// pserver-agent run as a real process: the error line and exit code for each plug-in it must refuse, the
// Serving line naming the port the plug-in really listens on, settings and folders handed to the plug-in,
// and shutdown on SIGTERM and SIGINT with every life-cycle step done.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <regex>

#include "tests/support/AgentProcess.h"
#include "tests/support/LoopbackSocket.h"
#include "tests/support/TemporaryFolder.h"

using loopback::canConnect;
using ::testing::HasSubstr;
using testsupport::readFile;
using testsupport::readLines;

namespace {

using testsupport::TemporaryFolder;

// The program of this build with these arguments; workingDirectory: where it starts, empty for here.
class AgentProcess : public testsupport::AgentProcess {
  public:
    explicit AgentProcess(const std::vector<std::string>& arguments, const std::string& workingDirectory = "")
        : testsupport::AgentProcess(testsupport::agentProgram(), arguments, {workingDirectory, {}, true}) {}
};

// The name goes into the path unchecked, so a test can also ask for a library that does not exist
// and get a path that fails to load.
std::string plugin(const std::string& name) {
    return std::string(TEST_PLUGIN_DIR) + "/" + name + ".so";
}

class AgentProgramTest : public ::testing::Test {
  protected:
    // Every path lies below this test's own temporary folder, so the agent's configuration, logs
    // and runtime data never mix with another test's.
    std::vector<std::string> folders() {
        return {"--config-dir",  work.file("config"), "--log-dir",          work.file("log"),
                "--runtime-dir", work.file("run"),    "--no-sample-service"};
    }
    // The folder options come first and the test's own arguments follow in the order given.
    std::vector<std::string> withFolders(std::vector<std::string> arguments) {
        std::vector<std::string> all = folders();
        all.insert(all.end(), arguments.begin(), arguments.end());
        return all;
    }

    // GoogleTest builds a new fixture for each test, so each test gets a new folder. Agents
    // started within one test through withFolders share it.
    TemporaryFolder work;
};

TEST_F(AgentProgramTest, RefusedPluginsGiveOneErrorLineAndExitCode1) {
    const struct {
        std::vector<std::string> arguments;
        const char* cause;
    } cases[] = {
        {{"--plugin", plugin("does_not_exist")}, "cannot load plug-in: "},
        {{"--plugin", plugin("host_test_no_entry_plugin")}, "has no PF_initPlugin entry"},
        {{"--plugin", plugin("host_test_registers_nothing_plugin")}, "registered no component"},
        {{"--plugin", plugin("host_test_returns_null_plugin")}, "PF_initPlugin returned null"},
        {{"--plugin", plugin("host_test_start_throws_plugin")},
         "component BrokenComponent failed to start: the document root is empty"},
    };
    // The runs follow one another: each agent is waited for before the next one starts in the same
    // folders.
    for (const auto& row : cases) {
        AgentProcess agent(withFolders(row.arguments));
        EXPECT_EQ(agent.waitForExit(), 1) << row.cause;
        const std::string error = agent.errorOutput();
        EXPECT_THAT(error, HasSubstr(row.cause));
        // One newline means one line: a second message, or a cause broken over two lines, would
        // raise the count.
        EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 1) << error;
        // Standard output must stay empty, so a refused plug-in never gets as far as a Serving
        // line.
        EXPECT_EQ(agent.remainingOutput(), "") << row.cause;
    }
}

TEST_F(AgentProgramTest, MissingPluginLineCarriesTheLoaderMessage) {
    AgentProcess agent(withFolders({"--plugin", plugin("does_not_exist")}));
    EXPECT_EQ(agent.waitForExit(), 1);
    EXPECT_THAT(agent.errorOutput(), HasSubstr("does_not_exist.so: cannot open shared object file"));
}

TEST_F(AgentProgramTest, UsageErrorsAndHelp) {
    // "NoValue" has no "=", so it cannot be split into a key and a value, and the error has to
    // name the expected form.
    AgentProcess badSetting(withFolders({"--set", "NoValue"}));
    EXPECT_EQ(badSetting.waitForExit(), 1);
    EXPECT_THAT(badSetting.errorOutput(), HasSubstr("KEY=VALUE"));

    AgentProcess help({"--help"});
    EXPECT_EQ(help.waitForExit(), 0);
    const std::string text = help.remainingOutput();
    for (const char* option : {"--config-dir", "--log-dir", "--runtime-dir", "--plugin", "--set",
                               "--no-sample-service", "--url", "--version"}) {
        EXPECT_THAT(text, HasSubstr(option));
    }
    EXPECT_FALSE(std::filesystem::exists("var/config/never-created-by-help"));
}

TEST_F(AgentProgramTest, ServesUntilSignalledThenStopsAndExitsZero) {
    for (int stopSignal : {SIGTERM, SIGINT}) {
        // A new folder for each signal keeps the log read below to the steps of one run.
        TemporaryFolder run;
        const std::string logs = run.file("logs/nested");
        AgentProcess agent({"--config-dir", run.file("config/nested"), "--log-dir", logs, "--runtime-dir",
                            run.file("run"), "--no-sample-service", "--plugin",
                            plugin("host_test_listening_plugin"), "--set", "Test/Greeting=hello=world",
                            "--set", "Other/Key=1"});
        // This line is the point of synchronisation: the port and the plug-in's log are looked at
        // only after it has arrived.
        const std::optional<std::string> line = agent.readOutputLine();
        ASSERT_TRUE(line.has_value()) << agent.errorOutput();
        std::smatch match;
        // The whole line must match, with nothing after the final slash. The match keeps iterators
        // into *line, so that string has to outlive the use of match[1].
        ASSERT_TRUE(std::regex_match(*line, match, std::regex(R"(Serving http://127\.0\.0\.1:(\d+)/)")))
            << *line;
        const int port = std::stoi(match[1]);
        EXPECT_TRUE(canConnect(port));

        const std::string pluginLog = readFile(logs + "/listening_plugin.log");
        EXPECT_THAT(pluginLog, HasSubstr("listening on " + std::to_string(port) + "\n"));
        // Only the first "=" of the setting separates key from value: Test/Greeting=hello=world
        // gives the value "hello=world".
        EXPECT_THAT(pluginLog, HasSubstr("greeting hello=world\n"));
        EXPECT_TRUE(std::filesystem::is_directory(run.file("config/nested")));

        agent.signal(stopSignal);
        // Exit code 0 shows that the program handled the signal and ended by itself; death from
        // the signal would not give 0.
        EXPECT_EQ(agent.waitForExit(), 0) << stopSignal;
        EXPECT_EQ(agent.errorOutput(), "");
        EXPECT_EQ(agent.remainingOutput(), "");
        EXPECT_FALSE(canConnect(port));

        // Steps are collected in the order of the log, so the comparison checks order and number
        // together: a line ending in "] stopped" adds "stopped", and a second one would make five
        // entries and fail.
        std::vector<std::string> steps;
        for (const std::string& logLine : readLines(logs + "/listening_plugin.log")) {
            for (const char* step : {"initialized", "stopped", "finalized", "destroyed"}) {
                if (logLine.ends_with(std::string("] ") + step)) steps.push_back(step);
            }
        }
        EXPECT_THAT(steps, ::testing::ElementsAre("initialized", "stopped", "finalized", "destroyed"));
        // Overrides are for the run only.
        EXPECT_FALSE(std::filesystem::exists(run.file("config/nested/machine.conf")));
        EXPECT_THAT(readFile(logs + "/agent.log"), HasSubstr("pserver-agent: stopped"));
    }
}

TEST_F(AgentProgramTest, RaisesItsSoftDescriptorLimitToTheHardLimit) {
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    // With a hard limit of 256 the lowered soft limit would already equal it, leaving nothing to
    // raise; below 256, setrlimit would refuse a soft limit above the hard one.
    if (own.rlim_max <= 256) GTEST_SKIP() << "the hard descriptor limit is already low";
    // The program inherits the lowered soft limit, as from a session that keeps the usual 1 024.
    rlimit lowered = own;
    // Only the soft limit changes, because an unprivileged process may raise that again up to the
    // hard limit but cannot raise a lowered hard limit.
    lowered.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    std::optional<AgentProcess> agent;
    // The child takes its limits when it is started, so it must start between the two setrlimit
    // calls. The optional lets the agent outlive the restore, which comes before the next
    // assertion so that a failure there cannot leave later tests with 256.
    agent.emplace(withFolders({"--plugin", plugin("host_test_listening_plugin")}));
    ::setrlimit(RLIMIT_NOFILE, &own);
    ASSERT_TRUE(agent->readOutputLine().has_value()) << agent->errorOutput();

    std::string limits = readFile("/proc/" + std::to_string(agent->pid()) + "/limits");
    std::smatch match;
    // The two captured numbers are the soft and the hard limit, in the order Linux prints them.
    ASSERT_TRUE(std::regex_search(limits, match, std::regex(R"(Max open files\s+(\d+)\s+(\d+))"))) << limits;
    EXPECT_EQ(match[1], match[2]);
    // Equality alone would also hold if the agent had lowered its hard limit to 256. With a hard
    // limit of 4096, the row must read 4096 twice.
    EXPECT_EQ(std::stoull(match[2]), static_cast<unsigned long long>(own.rlim_max));
    agent->signal(SIGTERM);
    EXPECT_EQ(agent->waitForExit(), 0);
}

TEST_F(AgentProgramTest, BarePluginFileNameIsTakenFromTheWorkingFolder) {
    // The dynamic loader looks up a name without a slash in its library search path, not in the
    // current folder, so "plugin.so" loads only if the agent resolves it against the folder it
    // starts in.
    std::filesystem::copy_file(plugin("host_test_listening_plugin"), work.file("plugin.so"));
    AgentProcess agent(withFolders({"--plugin", "plugin.so"}), work.path().string());
    const std::optional<std::string> line = agent.readOutputLine();
    ASSERT_TRUE(line.has_value()) << agent.errorOutput();
    EXPECT_THAT(*line, ::testing::StartsWith("Serving http://127.0.0.1:"));
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.waitForExit(), 0);
}

}  // namespace
