// pserver-agent with the real pServerPlugin from this build, found at its default place beside the
// program: it serves the user interface on the port it announces and shuts down cleanly on SIGTERM; with
// no options it keeps its files in the user's XDG folders; SIGHUP opens the log files again while it
// goes on serving; a pool with no free port ends it with exit code 2 soon; a preferred port of another
// account is logged with its name.
// Uses the plug-in's port pool, so ctest runs it under the port_pool lock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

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

// The one file with this extension in a folder, empty when there is not exactly one. (The runtime
// folder holds the runtime file and, beside it, the status file.)
std::filesystem::path onlyFileIn(const std::filesystem::path& folder, const std::string& extension) {
    std::vector<std::filesystem::path> files;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        if (entry.path().extension() == extension) files.push_back(entry.path());
    return files.size() == 1 ? files.front() : std::filesystem::path();
}

TEST(RealPluginTest, WithNoOptionsItsFilesLandInTheUsersXdgFolders) {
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
        std::vector<std::string> environment = {"PATH=/usr/bin:/bin", "HOME=" + work.file("home"),
                                                "XDG_RUNTIME_DIR=" + work.file("xdg/run")};
        for (const std::string& variable : row.variables) {
            const auto equals = variable.find('=');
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
        EXPECT_THAT(testsupport::readFile(work.file(std::string(row.state) + "/agent.log")),
                    HasSubstr("pserver-agent: Serving http://127.0.0.1:" + std::to_string(port) + "/"))
            << row.why;
        const std::filesystem::path runtimeFile = onlyFileIn(work.file("xdg/run/pserver"), ".run");
        ASSERT_FALSE(runtimeFile.empty()) << row.why;
        EXPECT_EQ(testsupport::readFile(runtimeFile),
                  "http://127.0.0.1:" + std::to_string(port) + "/\n" + std::to_string(agent.pid()) + "\n");

        testsupport::AgentProcess url(testsupport::agentProgram(), {"--url"}, {"", {}, true, environment});
        EXPECT_EQ(url.waitForExit(), 0) << url.errorOutput();
        EXPECT_EQ(url.remainingOutput(), "http://127.0.0.1:" + std::to_string(port) + "/\n");

        EXPECT_EQ(agent.stop(), 0) << row.why;
        EXPECT_FALSE(std::filesystem::exists(runtimeFile)) << row.why;
        EXPECT_TRUE(std::filesystem::is_empty(work.file("xdg/run/pserver"))) << "the status file goes too";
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

// A socket listening on 127.0.0.1:port with SO_REUSEADDR, so that connections of an earlier test still
// in time-wait on the port do not stand in its way; -1 when the port cannot be had.
int listenReusing(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int reuse = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

// The pool is the pool: with none of it free the agent serves nothing, not even a free preferred port
// outside it, and says so soon.
TEST(RealPluginTest, APoolWithNoFreePortEndsTheAgentWithExitCode2Soon) {
    // Another program listens on the pool's one port.
    const int taken = listenReusing(35795);
    ASSERT_GE(taken, 0);
    const struct {
        const char* why;
        const char* preferred;
    } cases[] = {
        {"the preferred port is the taken one", "35795"},
        {"the preferred port is free, just outside the pool", "35796"},
    };
    for (const auto& row : cases) {
        testsupport::TemporaryFolder work;
        testsupport::writeFile(work.file("config/user.conf"),
                               std::string("PServer/PreferredPort=") + row.preferred + "\n");
        const auto started = std::chrono::steady_clock::now();
        testsupport::AgentProcess agent(testsupport::agentProgram(),
                                        {"--config-dir", work.file("config"), "--log-dir", work.file("log"),
                                         "--runtime-dir", work.file("run"), "--no-sample-service", "--set",
                                         std::string("PServer/DocumentRoot=") + SOURCE_HTML_DOCS, "--set",
                                         "PServer/LowPort=35795", "--set", "PServer/HighPort=35795"});
        const int code = agent.waitForExit(std::chrono::seconds(40));
        const auto took = std::chrono::steady_clock::now() - started;
        if (code != 2) agent.stop();
        EXPECT_EQ(code, 2) << row.why << agent.outputSoFar() << agent.remainingOutput();
        EXPECT_LT(took, std::chrono::seconds(20)) << row.why;
        const std::string output = agent.outputSoFar() + agent.remainingOutput();
        EXPECT_THAT(output, HasSubstr("Nothing is listening")) << row.why;
        EXPECT_THAT(output, ::testing::Not(HasSubstr("Serving"))) << row.why;
        EXPECT_THAT(
            testsupport::readFile(work.file("log/agent.log")),
            HasSubstr(
                "PServerPlugin: no port of the pool 35795-35795 can be bound; the server is not started"))
            << row.why;
        EXPECT_TRUE(std::filesystem::is_empty(work.file("run"))) << row.why;
    }
    ::close(taken);
}

// A preferred port that another account listens on may carry a page made to pass for the interface: the
// log names that account, and the agent serves on the next port of the pool.
TEST(RealPluginTest, APreferredPortHeldByAnotherAccountIsLoggedWithItsName) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
    const testsupport::UserIds nobody = testsupport::nobody();
    // The socket is the other account's: it is made while this process acts as that user.
    ASSERT_EQ(::seteuid(nobody.uid), 0);
    const int taken = listenReusing(35600);
    ASSERT_EQ(::seteuid(0), 0);
    ASSERT_GE(taken, 0);
    testsupport::TemporaryFolder work;
    testsupport::PluginAgent::Options options;
    options.sampleService = false;
    options.configDirectory = work.file("config");
    testsupport::PluginAgent agent(SOURCE_HTML_DOCS, options);
    ASSERT_EQ(agent.port(), 35601) << agent.output();
    EXPECT_THAT(
        testsupport::readFile(agent.logDirectory() / "agent.log"),
        HasSubstr(
            "PServerPlugin: the preferred port 35600 is held by a process of another account: nobody (uid " +
            std::to_string(nobody.uid) + ")"));
    struct stat userConf {};
    ASSERT_EQ(::stat(work.file("config/user.conf").c_str(), &userConf), 0);
    EXPECT_EQ(userConf.st_mode & 07777, 0600u);
    EXPECT_EQ(agent.stop(), 0);
    ::close(taken);
}

// scripts/run.sh as a person runs it, in a copy of the checkout whose build step is already done (a
// cmake that does nothing, the agent of this build in build/bin): the command it prints for the address
// finds the agent it started, from any folder.
TEST(RealPluginTest, TheUrlCommandRunShPrintsFindsTheAgentItStarted) {
    testsupport::TemporaryFolder checkout;
    std::filesystem::create_directories(checkout.file("scripts"));
    for (const char* script : {"run.sh", "setup.sh"})
        std::filesystem::copy_file(std::string(SOURCE_SCRIPTS) + "/" + script,
                                   checkout.file("scripts/") + script);
    std::filesystem::create_directories(checkout.file("build/bin"));
    std::filesystem::create_symlink(testsupport::agentProgram(), checkout.file("build/bin/pserver-agent"));
    std::filesystem::create_directory_symlink(std::filesystem::path(SOURCE_HTML_DOCS).parent_path(),
                                              checkout.file("html_docs"));
    testsupport::writeFile(checkout.file("stubs/cmake"), "#!/bin/sh\nexit 0\n");
    std::filesystem::permissions(checkout.file("stubs/cmake"), std::filesystem::perms(0755));
    const std::vector<std::string> environment = {"PATH=" + checkout.file("stubs") + ":/usr/bin:/bin",
                                                  "HOME=" + checkout.file("home")};

    testsupport::AgentProcess run("/bin/bash", {checkout.file("scripts/run.sh"), "--no-sample-service"},
                                  {checkout.path().string(), {}, true, environment});
    // Its standard error can be read only once it has ended.
    const auto stopped = [&run] {
        run.stop();
        return run.outputSoFar() + run.errorOutput();
    };
    std::string command;
    for (int line = 0; line < 20 && command.empty(); ++line) {
        const std::optional<std::string> text = run.readOutputLine();
        ASSERT_TRUE(text.has_value()) << stopped();
        const std::string prefix = "Its address, from any folder: ";
        if (text->starts_with(prefix)) command = text->substr(prefix.size());
    }
    EXPECT_EQ(command, checkout.file("build/bin/pserver-agent") + " --url --config-dir " +
                           checkout.file("var/config"));
    const int port = run.waitForServingPort();
    ASSERT_NE(port, 0) << stopped();

    // From another folder, through a shell as a person would paste it.
    testsupport::AgentProcess url("/bin/sh", {"-c", command}, {"/", {}, true, environment});
    EXPECT_EQ(url.waitForExit(), 0) << url.errorOutput();
    EXPECT_EQ(url.remainingOutput(), "http://127.0.0.1:" + std::to_string(port) + "/\n");
    EXPECT_EQ(run.stop(), 0);
}

}  // namespace
