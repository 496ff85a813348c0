// pserver-agent run as a real process: the error line and exit code for each plug-in it must refuse, the
// Serving line naming the port the plug-in really listens on, settings and folders handed to the plug-in,
// and shutdown on SIGTERM and SIGINT with every life-cycle step done.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <regex>
#include <thread>

#include "TestFiles.h"

extern char** environ;

using ::testing::HasSubstr;

namespace {

constexpr auto kTimeout = std::chrono::seconds(10);

std::string plugin(const std::string& name) {
    return std::string(TEST_PLUGIN_DIR) + "/" + name + ".so";
}

// One run of the agent program with its standard output and error on pipes.
class AgentProcess {
  public:
    explicit AgentProcess(const std::vector<std::string>& arguments) {
        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        std::vector<std::string> all{AGENT_PROGRAM};
        all.insert(all.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& argument : all) argv.push_back(argument.data());
        argv.push_back(nullptr);
        const int result = posix_spawn(&pid_, AGENT_PROGRAM, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        stdout_ = out[0];
        stderr_ = err[0];
        if (result != 0) throw std::runtime_error("posix_spawn failed");
    }

    ~AgentProcess() {
        if (!exitCode_) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        ::close(stdout_);
        ::close(stderr_);
    }

    // The next line of standard output, or nothing when none comes in time.
    std::optional<std::string> readOutputLine() {
        const auto deadline = std::chrono::steady_clock::now() + kTimeout;
        while (true) {
            if (auto newline = outputBuffer_.find('\n'); newline != std::string::npos) {
                std::string line = outputBuffer_.substr(0, newline);
                outputBuffer_.erase(0, newline + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd ready{stdout_, POLLIN, 0};
            if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char buffer[512];
            const ssize_t count = ::read(stdout_, buffer, sizeof buffer);
            if (count <= 0) return std::nullopt;
            outputBuffer_.append(buffer, static_cast<size_t>(count));
        }
    }

    void signal(int number) { ::kill(pid_, number); }

    // The exit code, or -1 when the program did not exit in time (or died from a signal).
    int waitForExit() {
        const auto deadline = std::chrono::steady_clock::now() + kTimeout;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                return *exitCode_;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

    // Everything the program wrote to standard error; call after it exited.
    std::string errorOutput() { return drain(stderr_); }
    std::string remainingOutput() { return outputBuffer_ + drain(stdout_); }

  private:
    static std::string drain(int fd) {
        std::string text;
        char buffer[512];
        ssize_t count;
        while ((count = ::read(fd, buffer, sizeof buffer)) > 0)
            text.append(buffer, static_cast<size_t>(count));
        return text;
    }

    pid_t pid_ = -1;
    int stdout_ = -1;
    int stderr_ = -1;
    std::string outputBuffer_;
    std::optional<int> exitCode_;
};

bool canConnect(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

class AgentProgramTest : public ::testing::Test {
  protected:
    std::vector<std::string> folders() {
        return {"--config-dir", work.file("config"), "--log-dir", work.file("log"), "--no-sample-service"};
    }
    std::vector<std::string> withFolders(std::vector<std::string> arguments) {
        std::vector<std::string> all = folders();
        all.insert(all.end(), arguments.begin(), arguments.end());
        return all;
    }

    TemporaryDirectory work;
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
    for (const auto& row : cases) {
        AgentProcess agent(withFolders(row.arguments));
        EXPECT_EQ(agent.waitForExit(), 1) << row.cause;
        const std::string error = agent.errorOutput();
        EXPECT_THAT(error, HasSubstr(row.cause));
        EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 1) << error;
        EXPECT_EQ(agent.remainingOutput(), "") << row.cause;
    }
}

TEST_F(AgentProgramTest, MissingPluginLineCarriesTheLoaderMessage) {
    AgentProcess agent(withFolders({"--plugin", plugin("does_not_exist")}));
    EXPECT_EQ(agent.waitForExit(), 1);
    EXPECT_THAT(agent.errorOutput(), HasSubstr("does_not_exist.so: cannot open shared object file"));
}

TEST_F(AgentProgramTest, UsageErrorsAndHelp) {
    AgentProcess badSetting(withFolders({"--set", "NoValue"}));
    EXPECT_EQ(badSetting.waitForExit(), 1);
    EXPECT_THAT(badSetting.errorOutput(), HasSubstr("KEY=VALUE"));

    AgentProcess help({"--help"});
    EXPECT_EQ(help.waitForExit(), 0);
    const std::string text = help.remainingOutput();
    for (const char* option : {"--config-dir", "--log-dir", "--plugin", "--set", "--no-sample-service"}) {
        EXPECT_THAT(text, HasSubstr(option));
    }
    EXPECT_FALSE(std::filesystem::exists("var/config/never-created-by-help"));
}

TEST_F(AgentProgramTest, ServesUntilSignalledThenStopsAndExitsZero) {
    for (int stopSignal : {SIGTERM, SIGINT}) {
        TemporaryDirectory run;
        const std::string logs = run.file("logs/nested");
        AgentProcess agent({"--config-dir", run.file("config/nested"), "--log-dir", logs,
                            "--no-sample-service", "--plugin", plugin("host_test_listening_plugin"), "--set",
                            "Test/Greeting=hello=world", "--set", "Other/Key=1"});
        const std::optional<std::string> line = agent.readOutputLine();
        ASSERT_TRUE(line.has_value()) << agent.errorOutput();
        std::smatch match;
        ASSERT_TRUE(std::regex_match(*line, match, std::regex(R"(Serving http://127\.0\.0\.1:(\d+)/)")))
            << *line;
        const int port = std::stoi(match[1]);
        EXPECT_TRUE(canConnect(port));

        const std::string pluginLog = readFile(logs + "/listening_plugin.log");
        EXPECT_THAT(pluginLog, HasSubstr("listening on " + std::to_string(port) + "\n"));
        EXPECT_THAT(pluginLog, HasSubstr("greeting hello=world\n"));
        EXPECT_TRUE(std::filesystem::is_directory(run.file("config/nested")));

        agent.signal(stopSignal);
        EXPECT_EQ(agent.waitForExit(), 0) << stopSignal;
        EXPECT_EQ(agent.errorOutput(), "");
        EXPECT_EQ(agent.remainingOutput(), "");
        EXPECT_FALSE(canConnect(port));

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

TEST_F(AgentProgramTest, SaysSoWhenNothingListens) {
    AgentProcess agent(
        withFolders({"--plugin", plugin("host_test_listening_plugin"), "--set", "Test/Listen=false"}));
    const std::optional<std::string> line = agent.readOutputLine();
    ASSERT_TRUE(line.has_value());
    EXPECT_THAT(*line, HasSubstr("Nothing is listening"));
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.waitForExit(), 0);
}

}  // namespace
