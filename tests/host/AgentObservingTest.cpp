// What pserver-agent with the real plug-in tells about itself: the status line (STATUS= on a stand-in
// NOTIFY_SOCKET and --status) with web sockets open, requests served and refusals counted; the journal
// (entries read back from a stand-in journal socket in a mount namespace of the agent's own, where
// /run/systemd/journal/socket is a socket of the test's); the levels of the log files, the request
// traces at debug, the rate limit of the foreign-origin lines, the access log; and --port.
// Uses the plug-in's port pool, so ctest runs it under the port_pool lock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <thread>

#include "DatagramSocket.h"
#include "tests/support/AgentProcess.h"
#include "tests/support/LoopbackClient.h"
#include "tests/support/LoopbackSocket.h"
#include "tests/support/TemporaryFolder.h"

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

namespace {

std::string ownOrigin(int port) {
    return "http://127.0.0.1:" + std::to_string(port);
}

std::string pageRequest(const std::string& referer) {
    return "GET /ux/index.html HTTP/1.0\r\nReferer: " + referer + "/ux/index.html\r\n\r\n";
}

std::string upgradeRequest(const std::string& origin) {
    return "GET /UpdateServiceProxySkeleton/allEvents.ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: "
           "websocket\r\n"
           "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: "
           "13\r\n"
           "Origin: " +
           origin + "\r\n\r\n";
}

class AgentObservingTest : public ::testing::Test {
  protected:
    std::vector<std::string> arguments(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> all = {"--config-dir",
                                        work.file("config"),
                                        "--log-dir",
                                        work.file("log"),
                                        "--runtime-dir",
                                        work.file("run"),
                                        "--no-sample-service",
                                        "--set",
                                        std::string("PServer/DocumentRoot=") + SOURCE_HTML_DOCS};
        all.insert(all.end(), extra.begin(), extra.end());
        return all;
    }
    std::string log(const std::string& name) {
        std::error_code error;
        if (!std::filesystem::exists(work.file("log/" + name), error)) return {};
        return testsupport::readFile(work.file("log/" + name));
    }
    // Waits until the log holds text (the agent writes each line as it comes), within the limit.
    bool logHolds(const std::string& name, const std::string& text, std::chrono::milliseconds limit = 5s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (log(name).find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }
    std::pair<int, std::string> status() {
        testsupport::AgentProcess query(testsupport::agentProgram(),
                                        {"--config-dir", work.file("config"), "--status"});
        const int code = query.waitForExit();
        return {code, query.remainingOutput() + query.errorOutput()};
    }

    testsupport::TemporaryFolder work;
};

// Three web sockets open, ten requests served (the three upgrades and seven pages) and two refusals (a
// foreign Referer, a foreign Origin): the service manager hears it and --status prints the same line.
TEST_F(AgentObservingTest, StatusLineCountsWebSocketsRequestsAndRefusalsForTheManagerAndForStatus) {
    DatagramSocket manager(work.file("notify"));
    testsupport::AgentProcess agent(
        testsupport::agentProgram(), arguments(),
        {"",
         {},
         true,
         std::vector<std::string>{"PATH=/usr/bin:/bin", "NOTIFY_SOCKET=" + work.file("notify")}});
    const int port = agent.waitForServingPort();
    ASSERT_NE(port, 0) << agent.outputSoFar();
    const std::optional<std::string> ready = manager.receive();
    ASSERT_TRUE(ready.has_value());
    EXPECT_EQ(*ready, "READY=1\nSTATUS=Serving " + ownOrigin(port) + "/");

    std::vector<std::unique_ptr<testsupport::Client>> sockets;
    for (int i = 0; i < 3; ++i) {
        sockets.push_back(std::make_unique<testsupport::Client>(port));
        ASSERT_TRUE(sockets.back()->send(upgradeRequest(ownOrigin(port))));
        ASSERT_THAT(sockets.back()->readHead(), StartsWith("HTTP/1.1 101"));
    }
    for (int i = 0; i < 7; ++i) {
        ASSERT_THAT(testsupport::httpExchange(port, pageRequest(ownOrigin(port))),
                    StartsWith("HTTP/1.1 200"));
    }
    EXPECT_THAT(testsupport::httpExchange(port, pageRequest("http://127.0.0.2:" + std::to_string(port))),
                StartsWith("HTTP/1.1 500"));
    EXPECT_THAT(testsupport::httpExchange(port, upgradeRequest("http://localhost:" + std::to_string(port))),
                StartsWith("HTTP/1.1 403"));

    const std::string expected =
        "Serving " + ownOrigin(port) +
        "/; connections 0, web sockets 3, requests served 10; refused: access list 0, "
        "another account 0, Referer 1, Origin 1, too large 0";
    std::string last;
    for (auto end = std::chrono::steady_clock::now() + 10s;
         last != "STATUS=" + expected && std::chrono::steady_clock::now() < end;) {
        if (std::optional<std::string> message = manager.receive(1s)) last = *message;
    }
    EXPECT_EQ(last, "STATUS=" + expected);
    EXPECT_EQ(status(), std::make_pair(0, expected + "\n"));
    struct stat file {};
    ASSERT_EQ(::stat(work.file("run").c_str(), &file), 0);
    bool statusFileSeen = false;
    for (const auto& entry : std::filesystem::directory_iterator(work.file("run"))) {
        if (entry.path().extension() != ".status") continue;
        statusFileSeen = true;
        ASSERT_EQ(::lstat(entry.path().c_str(), &file), 0);
        EXPECT_EQ(file.st_mode & 07777, 0600u);
    }
    EXPECT_TRUE(statusFileSeen);

    // Closed web sockets leave the count.
    sockets.clear();
    for (auto end = std::chrono::steady_clock::now() + 10s;
         last.find("web sockets 0") == std::string::npos && std::chrono::steady_clock::now() < end;) {
        if (std::optional<std::string> message = manager.receive(1s)) last = *message;
    }
    EXPECT_THAT(last, HasSubstr("web sockets 0, requests served 10"));

    EXPECT_EQ(agent.stop(), 0);
    EXPECT_EQ(status().first, 1) << "no agent, no status";
}

// The journal's native protocol as sd_journal_send writes it: one "NAME=value" line per field (a value
// with a line feed in it comes in a binary form none of these lines has).
std::map<std::string, std::string> journalFields(const std::string& datagram) {
    std::map<std::string, std::string> fields;
    size_t start = 0;
    while (start < datagram.size()) {
        size_t end = datagram.find('\n', start);
        if (end == std::string::npos) end = datagram.size();
        const std::string line = datagram.substr(start, end - start);
        const size_t equals = line.find('=');
        if (equals != std::string::npos) fields[line.substr(0, equals)] = line.substr(equals + 1);
        start = end + 1;
    }
    return fields;
}

// Started as systemd starts a service whose standard error is the journal's stream: JOURNAL_STREAM names
// the agent's standard error. The lines then reach the journal with their level as PRIORITY and their
// logger's name as PSERVER_LOGGER, the log folder gets no log file, and at debug each request's route and
// verdict is there.
TEST_F(AgentObservingTest, UnderJournalStreamEveryLoggerWritesToTheJournalWithPriorityAndLoggerName) {
    std::filesystem::create_directories(work.file("journal"));
    DatagramSocket journal(work.file("journal/socket"));
    // The agent's own mount namespace, where the journal's folder is the test's: libsystemd sends to the
    // fixed path /run/systemd/journal/socket. Without root, a user namespace gives the right to mount.
    std::vector<std::string> wrapper = {"--mount", "--propagation", "private"};
    if (::geteuid() != 0) wrapper.insert(wrapper.begin(), {"--user", "--map-root-user"});
    std::string command =
        "mount -t tmpfs tmpfs /run/systemd && mkdir /run/systemd/journal && mount --bind \"$0\" "
        "/run/systemd/journal && JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) && export JOURNAL_STREAM "
        "&& exec \"$@\"";
    std::vector<std::string> args = wrapper;
    for (const std::string& part : {std::string("/bin/sh"), std::string("-c"), command, work.file("journal"),
                                    std::string(testsupport::agentProgram())})
        args.push_back(part);
    for (const std::string& argument : arguments({"--log-level", "debug"})) args.push_back(argument);
    testsupport::AgentProcess agent("/usr/bin/unshare", args);
    const int port = agent.waitForServingPort();
    ASSERT_NE(port, 0) << agent.outputSoFar() << agent.errorOutput();

    EXPECT_THAT(testsupport::httpExchange(port, pageRequest(ownOrigin(port))), StartsWith("HTTP/1.1 200"));
    EXPECT_THAT(testsupport::httpExchange(port, pageRequest("http://evil.example")),
                StartsWith("HTTP/1.1 500"));

    struct Wanted {
        std::string priority;
        std::string logger;
        std::string message;
        bool seen = false;
    };
    std::vector<Wanted> wanted = {
        {"6", "agent", "pserver-agent: started component PServerPlugin"},
        {"7", "pserver", "GET /ux/index.html: route file, passed"},
        {"7", "pserver", "GET /ux/index.html: route file, refused: a foreign Referer"},
        {"3", "pserver",
         "Refusing a request of a foreign origin: Referer [http://evil.example/ux/index.html]"},
    };
    std::string received;
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
        const std::optional<std::string> datagram = journal.receive(1s);
        if (!datagram) continue;
        std::map<std::string, std::string> fields = journalFields(*datagram);
        received += fields["PRIORITY"] + " " + fields["PSERVER_LOGGER"] + " " + fields["MESSAGE"] + "\n";
        EXPECT_EQ(fields["SYSLOG_IDENTIFIER"], "pserver-agent");
        for (Wanted& entry : wanted) {
            if (fields["PRIORITY"] == entry.priority && fields["PSERVER_LOGGER"] == entry.logger &&
                fields["MESSAGE"].ends_with(entry.message))
                entry.seen = true;
        }
        if (std::all_of(wanted.begin(), wanted.end(), [](const Wanted& entry) { return entry.seen; })) break;
    }
    for (const Wanted& entry : wanted)
        EXPECT_TRUE(entry.seen) << entry.priority << " " << entry.logger << " " << entry.message
                                << "\nreceived:\n"
                                << received;
    EXPECT_EQ(agent.stop(), 0);
    EXPECT_EQ(log("agent.log") + log("pserver.log"), "") << "the journal, not the files";
}

// Each level lets through the lines at it and above: the request traces only at debug, the agent's
// information lines down to info, the refusals (errors) always.
TEST_F(AgentObservingTest, TheLogLevelHoldsForEveryLoggerAndDebugTracesEachRequest) {
    struct Row {
        const char* level;
        bool traces;
        bool information;
    };
    for (const Row& row : {Row{"debug", true, true}, Row{"info", false, true}, Row{"error", false, false}}) {
        SCOPED_TRACE(row.level);
        std::filesystem::remove_all(work.file("log"));
        testsupport::AgentProcess agent(testsupport::agentProgram(), arguments({"--log-level", row.level}));
        const int port = agent.waitForServingPort();
        ASSERT_NE(port, 0) << agent.errorOutput();
        EXPECT_THAT(testsupport::httpExchange(port, pageRequest(ownOrigin(port))),
                    StartsWith("HTTP/1.1 200"));
        EXPECT_THAT(testsupport::httpExchange(port, pageRequest("http://localhost:" + std::to_string(port))),
                    StartsWith("HTTP/1.1 500"));
        ASSERT_TRUE(
            logHolds("pserver.log", "Refusing a request of a foreign origin: Referer [http://localhost:"))
            << log("pserver.log");
        EXPECT_EQ(agent.stop(), 0);
        const std::string traces = log("pserver.log");
        EXPECT_EQ(traces.find("[debug] [pserver] HTTPServer.cpp[") != std::string::npos &&
                      traces.find("-> GET /ux/index.html: route file, passed\n") != std::string::npos &&
                      traces.find("-> GET /ux/index.html: route file, refused: a foreign Referer\n") !=
                          std::string::npos,
                  row.traces)
            << traces;
        EXPECT_EQ(
            log("agent.log").find("[info] [agent] pserver-agent: started component") != std::string::npos,
            row.information)
            << log("agent.log");
    }
}

// A page of a foreign origin can send as many requests as it likes: its refusals are named at most ten a
// second, and the rest counted in one line once that second is over.
TEST_F(AgentObservingTest, ForeignOriginRefusalsAreLoggedAtTheRefusalsRate) {
    testsupport::AgentProcess agent(testsupport::agentProgram(), arguments());
    const int port = agent.waitForServingPort();
    ASSERT_NE(port, 0);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 30; ++i) {
        ASSERT_THAT(testsupport::httpExchange(port, pageRequest("http://127.0.0.2:" + std::to_string(port))),
                    StartsWith("HTTP/1.1 500"));
    }
    const bool withinASecond = std::chrono::steady_clock::now() - start < 900ms;
    ASSERT_TRUE(logHolds("pserver.log", "more requests of a foreign origin were refused"))
        << log("pserver.log");
    EXPECT_EQ(agent.stop(), 0);
    const std::string text = log("pserver.log");
    size_t named = 0;
    for (size_t at = 0; (at = text.find("Refusing a request of a foreign origin", at)) != std::string::npos;
         ++at)
        ++named;
    std::smatch count;
    ASSERT_TRUE(std::regex_search(text, count,
                                  std::regex(R"((\d+) more requests of a foreign origin were refused)")));
    if (withinASecond) EXPECT_EQ(named, 10u) << text;
    EXPECT_LE(named, 20u);
    EXPECT_EQ(named + std::stoul(count[1]), 30u) << text;
}

// Another account's processes are refused as they connect: each connection once, at the refusals' rate
// (ten a second named, the rest counted), and the status line counts every one.
TEST_F(AgentObservingTest, AnotherAccountsConnectionsAreLoggedAtTheRefusalsRateAndCounted) {
    if (::geteuid() != 0) GTEST_SKIP() << "switching users needs root";
    testsupport::AgentProcess agent(testsupport::agentProgram(), arguments());
    const int port = agent.waitForServingPort();
    ASSERT_NE(port, 0);
    const char forbidden[] =
        "HTTP/1.1 403 Forbidden\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: "
        "0\r\nConnection: "
        "close\r\n\r\n";
    {
        testsupport::SilentConnectionsAs flood(testsupport::nobody(), port, 30, 10s, forbidden);
        ASSERT_EQ(flood.waitOpened(15s), 30);
        // Past the few held while their refusal drains, the rest are closed at accept: what each got is
        // the caller tests' concern, not this one's.
        flood.release();
    }
    ASSERT_TRUE(logHolds("pserver.log", "more connections of other accounts were refused"))
        << log("pserver.log");
    const std::string text = log("pserver.log");
    size_t named = 0;
    const std::regex line(
        R"(accept_new_connection: the process at 127\.0\.0\.1:\d+ runs as another account: refused\n)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it)
        ++named;
    std::smatch count;
    ASSERT_TRUE(std::regex_search(
        text, count,
        std::regex(R"(accept_new_connection: (\d+) more connections of other accounts were refused)")));
    EXPECT_GE(named, 10u);
    EXPECT_EQ(named + std::stoul(count[1]), 30u) << text;
    for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
        if (status().second.find("another account 30,") != std::string::npos) break;
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_THAT(status().second, HasSubstr("; refused: access list 0, another account 30, Referer 0"));
    EXPECT_EQ(agent.stop(), 0);
}

// The engine's access log, in the log folder beside the others and made like them (0600), only when asked.
TEST_F(AgentObservingTest, AccessLogOptionWritesOneLinePerRequestToAccessLog) {
    for (bool on : {false, true}) {
        SCOPED_TRACE(on);
        std::filesystem::remove_all(work.file("log"));
        testsupport::AgentProcess agent(testsupport::agentProgram(),
                                        on ? arguments({"--access-log"}) : arguments());
        const int port = agent.waitForServingPort();
        ASSERT_NE(port, 0);
        ASSERT_THAT(testsupport::httpExchange(port, pageRequest(ownOrigin(port))),
                    StartsWith("HTTP/1.1 200"));
        if (on) {
            EXPECT_TRUE(logHolds("access.log", "\"GET /ux/index.html HTTP/1.0\" 200 ")) << log("access.log");
            struct stat file {};
            ASSERT_EQ(::stat(work.file("log/access.log").c_str(), &file), 0);
            EXPECT_EQ(file.st_mode & 07777, 0600u);
        }
        EXPECT_EQ(agent.stop(), 0);
        if (!on) EXPECT_FALSE(std::filesystem::exists(work.file("log/access.log")));
    }
}

// --port chooses this run's preferred port inside the pool; one outside it stops the start.
TEST_F(AgentObservingTest, PortOptionIsThisRunsPreferredPortAndMustLieInThePool) {
    {
        testsupport::AgentProcess agent(testsupport::agentProgram(), arguments({"--port", "35777"}));
        EXPECT_EQ(agent.waitForServingPort(), 35777) << agent.errorOutput();
        EXPECT_EQ(agent.stop(), 0);
    }
    testsupport::AgentProcess outside(testsupport::agentProgram(),
                                      arguments({"--port", "35790", "--set", "PServer/HighPort=35780"}));
    EXPECT_EQ(outside.waitForExit(), 1);
    EXPECT_EQ(outside.errorOutput(),
              "pserver-agent: --port 35790 is outside the pool 35600-35780 (PServer/LowPort to "
              "PServer/HighPort)\n");
    EXPECT_FALSE(loopback::canConnect(35790));
}

}  // namespace
