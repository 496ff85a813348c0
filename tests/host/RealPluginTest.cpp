// pserver-agent with the real pServerPlugin from this build, found at its default place beside the
// program: it serves the user interface on the port it announces and shuts down cleanly on SIGTERM; with
// no options it keeps its files in the user's XDG folders; SIGHUP opens the log files again while it
// goes on serving; a pool with no free port ends it with exit code 2.
// Uses the plug-in's port pool, so ctest runs it under the port_pool lock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "tests/support/AgentProcess.h"
#include "tests/support/HttpText.h"
#include "tests/support/LoopbackClient.h"
#include "tests/support/LoopbackSocket.h"
#include "tests/support/TemporaryFolder.h"

using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// These tests run the agent as a child process on files in a temporary folder and judge it by its
// output, its exit code, its replies over loopback HTTP and the files it leaves. Where the agent
// is expected to serve, its announced port comes first, because requests and expected file texts
// are built from it. The folder is declared before the process in each test, so the process object
// is destroyed first and the folder after it. Final log texts and cleanup are checked once the
// agent has ended, when nothing more can be written.
TEST(RealPluginTest, AgentServesTheUserInterfaceOnTheAnnouncedPortAndStopsOnSigterm) {
    testsupport::TemporaryFolder work;
    testsupport::AgentProcess agent(testsupport::agentProgram(),
                                    {"--config-dir", work.file("config"), "--log-dir", work.file("log"),
                                     "--runtime-dir", work.file("run"), "--no-sample-service", "--set",
                                     std::string("PServer/DocumentRoot=") + SOURCE_HTML_DOCS});
    const std::optional<std::string> line = agent.readOutputLine();
    ASSERT_TRUE(line.has_value()) << agent.errorOutput();
    std::smatch match;
    // regex_match has to cover the whole line, so extra text before or after the address fails
    // here. The match refers into *line, which therefore has to outlive it, and the ASSERT keeps
    // stoi from running on a missing group.
    ASSERT_TRUE(std::regex_match(*line, match, std::regex(R"(Serving http://127\.0\.0\.1:(\d+)/)"))) << *line;
    const int port = std::stoi(match[1]);
    // No option above sets LowPort or HighPort, so the port has to come from the default pool,
    // both ends included.
    EXPECT_GE(port, 35600);
    EXPECT_LE(port, 35800);

    const std::string origin = "http://127.0.0.1:" + std::to_string(port) + "/";
    // HTTP/1.0 allows a request without a Host header; here the Referer is what names the agent's
    // own address. The status line of the reply still says HTTP/1.1.
    const std::string reply = testsupport::httpExchange(
        port, "GET /ux/index.html HTTP/1.0\r\nReferer: " + origin + "\r\n\r\n", std::chrono::seconds(10));
    EXPECT_THAT(reply, StartsWith("HTTP/1.1 200")) << reply.substr(0, 200);
    EXPECT_THAT(reply, HasSubstr("<html"));

    agent.signal(SIGTERM);
    // Waiting for the exit comes before the last two checks: only then is the error output
    // complete, and a refused connection shows that the listener went away with the process.
    EXPECT_EQ(agent.waitForExit(), 0);
    EXPECT_EQ(agent.errorOutput(), "");
    EXPECT_FALSE(loopback::canConnect(port));
}

// Builds the request a browser sends when the user types the address: Sec-Fetch-Site "none" says
// that no other page led here, so there is no Referer, and Host carries the port.
std::string typedPageRequest(int port) {
    return "GET /ux/index.html HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nSec-Fetch-Site: none\r\nSec-Fetch-Mode: navigate\r\n\r\n";
}

// The one file in a folder, empty when there is not exactly one.
std::filesystem::path onlyFileIn(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> files;
    std::error_code error;
    // With the error_code overload a missing folder gives an empty range instead of an exception,
    // so it ends as an empty path, just like a folder with two entries. Subfolders count as
    // entries too.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        files.push_back(entry.path());
    return files.size() == 1 ? files.front() : std::filesystem::path();
}

TEST(RealPluginTest, WithNoOptionsItsFilesLandInTheUsersXdgFolders) {
    // The config and state paths are relative to the temporary folder, like the values in
    // variables, because its name is known only once the row runs.
    struct Case {
        const char* why;
        std::vector<std::string> variables;  // below the temporary folder
        const char* config;
        const char* state;
    } cases[] = {
        {"every variable",
         {"XDG_CONFIG_HOME=xdg/config", "XDG_STATE_HOME=xdg/state"},
         "xdg/config/pserver",
         "xdg/state/pserver"},
        {"only HOME", {}, "home/.config/pserver", "home/.local/state/pserver"},
    };
    for (const Case& row : cases) {
        testsupport::TemporaryFolder work;
        // XDG_RUNTIME_DIR is set for both rows, so the runtime file is looked for in the same
        // place each time; only the config and state folders vary.
        std::vector<std::string> environment = {"PATH=/usr/bin:/bin", "HOME=" + work.file("home"),
                                                "XDG_RUNTIME_DIR=" + work.file("xdg/run")};
        for (const std::string& variable : row.variables) {
            const auto equals = variable.find('=');
            // Puts the temporary folder in front of the value: for "XDG_CONFIG_HOME=xdg/config"
            // equals is 15, the first 16 characters keep the name with its sign, and "xdg/config"
            // becomes an absolute path. Each entry needs an equals sign.
            environment.push_back(variable.substr(0, equals + 1) + work.file(variable.substr(equals + 1)));
        }
        // From the source tree, where the plug-in's default document root lies.
        testsupport::AgentProcess agent(
            testsupport::agentProgram(), {},
            {std::filesystem::path(SOURCE_HTML_DOCS).parent_path().parent_path(), {}, true, environment});
        const int port = agent.waitForServingPort();
        ASSERT_NE(port, 0) << row.why << agent.errorOutput();
        EXPECT_THAT(testsupport::httpExchange(port, typedPageRequest(port), std::chrono::seconds(10)),
                    StartsWith("HTTP/1.1 200"))
            << row.why;

        EXPECT_TRUE(std::filesystem::is_directory(work.file(row.config))) << row.why;
        // The log line has the program's name in front, which the announcement on standard output
        // does not have.
        EXPECT_THAT(testsupport::readFile(work.file(std::string(row.state) + "/agent.log")),
                    HasSubstr("pserver-agent: Serving http://127.0.0.1:" + std::to_string(port) + "/"))
            << row.why;
        const std::filesystem::path runtimeFile = onlyFileIn(work.file("xdg/run/pserver"));
        ASSERT_FALSE(runtimeFile.empty()) << row.why;
        EXPECT_EQ(testsupport::readFile(runtimeFile),
                  "http://127.0.0.1:" + std::to_string(port) + "/\n" + std::to_string(agent.pid()) + "\n");

        // A second process with the same environment has to report the address of the first. It
        // runs before agent.stop(), since the runtime file is gone after that.
        testsupport::AgentProcess url(testsupport::agentProgram(), {"--url"}, {"", {}, true, environment});
        EXPECT_EQ(url.waitForExit(), 0) << url.errorOutput();
        EXPECT_EQ(url.remainingOutput(), "http://127.0.0.1:" + std::to_string(port) + "/\n");

        EXPECT_EQ(agent.stop(), 0) << row.why;
        EXPECT_FALSE(std::filesystem::exists(runtimeFile)) << row.why;
    }
}

TEST(RealPluginTest, SighupOpensRenamedLogFilesAgainUnderTheirNamesAndServingGoesOn) {
    testsupport::TemporaryFolder work;
    testsupport::AgentProcess agent(
        testsupport::agentProgram(),
        {"--config-dir", work.file("config"), "--log-dir", work.file("log"), "--runtime-dir",
         work.file("run"), "--set", std::string("PServer/DocumentRoot=") + SOURCE_HTML_DOCS});
    const int port = agent.waitForServingPort();
    ASSERT_NE(port, 0) << agent.errorOutput();
    // A rename does not disturb an open file: the agent keeps writing to the same file, now called
    // agent.log.1, until it opens its logs again.
    std::filesystem::rename(work.file("log/agent.log"), work.file("log/agent.log.1"));

    agent.signal(SIGHUP);
    // The signal is handled at some later moment, so the test polls every 10 ms for the new file,
    // for up to 10 seconds. Running out of time is not reported here; the checks on the reopened
    // log fail instead.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!std::filesystem::exists(work.file("log/agent.log")) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_THAT(testsupport::httpExchange(port, typedPageRequest(port), std::chrono::seconds(10)),
                StartsWith("HTTP/1.1 200"));
    EXPECT_TRUE(agent.running());

    EXPECT_EQ(agent.stop(), 0);
    // Read after the stop, so that the closing "stopped" line is already in the file.
    const std::string reopened = testsupport::readFile(work.file("log/agent.log"));
    EXPECT_THAT(reopened, HasSubstr("pserver-agent: log files opened again on SIGHUP"));
    EXPECT_THAT(reopened, HasSubstr("pserver-agent: stopped"));
    const std::string renamed = testsupport::readFile(work.file("log/agent.log.1"));
    // The two files divide at the signal: the announcement stays in the renamed one, and the note
    // about SIGHUP appears only in the new one.
    EXPECT_THAT(renamed, HasSubstr("pserver-agent: Serving"));
    EXPECT_THAT(renamed, ::testing::Not(HasSubstr("SIGHUP")));
}

TEST(RealPluginTest, APoolWithNoFreePortEndsTheAgentWithExitCode2) {
    testsupport::TemporaryFolder work;
    // The pool is one port, the preferred one too, and another program listens on it.
    const int taken = loopback::listenLoopback();
    ASSERT_GE(taken, 0);
    const std::string port = std::to_string(loopback::localPort(taken));
    // The preferred port comes from the configuration file, which has to exist before the agent
    // starts, while the pool's bounds are given with --set.
    testsupport::writeFile(work.file("config/user.conf"), "PServer/PreferredPort=" + port + "\n");
    testsupport::AgentProcess agent(testsupport::agentProgram(),
                                    {"--config-dir", work.file("config"), "--log-dir", work.file("log"),
                                     "--runtime-dir", work.file("run"), "--no-sample-service", "--set",
                                     std::string("PServer/DocumentRoot=") + SOURCE_HTML_DOCS, "--set",
                                     "PServer/LowPort=" + port, "--set", "PServer/HighPort=" + port});
    // The plug-in's engine keeps trying the port for about 15 seconds before it starts without one.
    const int code = agent.waitForExit(std::chrono::seconds(40));
    // Another code can mean that the agent is still running after the 40 seconds; it is then
    // stopped before its output is collected for the message.
    if (code != 2) agent.stop();
    EXPECT_EQ(code, 2) << agent.outputSoFar() << agent.remainingOutput();
    EXPECT_THAT(agent.outputSoFar() + agent.remainingOutput(), HasSubstr("Nothing is listening"));
    // is_empty throws for a folder that does not exist, so this needs the runtime folder to be
    // there with no file left in it.
    EXPECT_TRUE(std::filesystem::is_empty(work.file("run")));
    ::close(taken);
}

}  // namespace
