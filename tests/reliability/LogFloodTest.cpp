// The log against a flood of refused connections, through the agent program with the real plug-in: a
// process of another user connects again and again from loopback addresses the access list refuses
// (127.0.0.2 and up), which any local account can do. The logs must stay small, tell every refusal by
// name or by count, rotate at their size limit and go on logging; the agent must go on serving. The
// same for a flood of requests for suspicious paths, which nothing but the log may tell (standard
// error goes to the journal under systemd).
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ReliabilitySupport.h"

namespace reliability {
namespace {

const std::string kPage = "<html><body>log flood page</body></html>\n";

int64_t monotonicNs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

// In the child: one connection from 127.0.0.<source>, held until the agent has accepted and closed it,
// then reset, so that neither end keeps it in time-wait: fifty thousand of those would slow down
// everything on this machine that reads the kernel's socket table. True when the connection was made.
// Only system calls, as the test process may have threads.
bool connectAndClose(int port, int source) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // The port is chosen at connect time, by the whole connection: ports stay plentiful.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
    // An attempt that found the listen queue full is retried by the kernel: bounded, like every wait here.
    const timeval limit{3, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl((127u << 24) | static_cast<uint32_t>(source));
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<uint16_t>(port));
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool made = ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
                      ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0;
    if (made) {
        pollfd closed{fd, POLLIN, 0};
        ::poll(&closed, 1, 3000);
        const linger reset{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    ::close(fd);
    return made;
}

struct Flood {
    int attempted = -1;  // -1: the child could not run as the other user
    int made = 0;        // connections whose connect returned success
    int64_t elapsedMs = 0;
};

// Makes `count` connections spread evenly over `duration` from 127.0.0.2 to 127.0.0.254, as the user
// `nobody`, from five child processes, each taking every fifth: the engine's listen queue is short, and
// a connection attempt that found it full waits a second for its retry, which then delays one flooder
// only. Each gives up five seconds after the flood should have ended.
Flood floodFromAnotherUser(int port, int count, std::chrono::milliseconds duration) {
    constexpr int kFlooders = 5;
    Flood flood;
    int result[2];
    if (::pipe2(result, O_CLOEXEC) != 0) return flood;
    const testsupport::UserIds user = testsupport::nobody();
    const int64_t start = monotonicNs();
    const int64_t step = duration.count() * 1000000 / count;
    const int64_t giveUp = start + (duration.count() + 5000) * 1000000;
    pid_t children[kFlooders];
    int started = 0;
    for (int flooder = 0; flooder < kFlooders; ++flooder) {
        const pid_t child = ::fork();
        if (child < 0) break;
        children[started++] = child;
        if (child != 0) continue;
        ::close(result[0]);
        Flood own;
        if (::setgroups(0, nullptr) == 0 && ::setresgid(user.gid, user.gid, user.gid) == 0 &&
            ::setresuid(user.uid, user.uid, user.uid) == 0) {
            own.attempted = 0;
            for (int i = flooder; i < count && monotonicNs() < giveUp; i += kFlooders) {
                const int64_t early = start + step * i - monotonicNs();
                if (early > 0) {
                    const timespec pause{static_cast<time_t>(early / 1000000000),
                                         static_cast<long>(early % 1000000000)};
                    ::nanosleep(&pause, nullptr);
                }
                ++own.attempted;
                if (connectAndClose(port, 2 + i % 253)) ++own.made;
            }
            own.elapsedMs = (monotonicNs() - start) / 1000000;
        }
        // One record, smaller than a pipe's atomic write: the five never interleave.
        (void)!::write(result[1], &own, sizeof own);
        ::_exit(0);
    }
    ::close(result[1]);
    flood.attempted = started == kFlooders ? 0 : -1;
    for (int reported = 0; reported < started; ++reported) {
        Flood own;
        if (::read(result[0], &own, sizeof own) != static_cast<ssize_t>(sizeof own) || own.attempted < 0) {
            flood.attempted = -1;
            continue;
        }
        if (flood.attempted >= 0) flood.attempted += own.attempted;
        flood.made += own.made;
        flood.elapsedMs = std::max(flood.elapsedMs, own.elapsedMs);
    }
    ::close(result[0]);
    for (int reaped = 0; reaped < started; ++reaped) ::waitpid(children[reaped], nullptr, 0);
    return flood;
}

uintmax_t sizeOfAllFiles(const std::filesystem::path& folder) {
    uintmax_t total = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.is_regular_file()) total += entry.file_size();
    }
    return total;
}

// The refusals the plug-in's logs tell, by name and by count, over pserver.log and its rotated parts.
struct Told {
    long long named = 0;
    long long counted = 0;
    long long total() const { return named + counted; }
};
Told refusalsTold(const std::filesystem::path& logs) {
    static const std::regex named(R"(accept_new_connection: 127\.0\.0\.\d+ is not allowed to connect$)");
    static const std::regex counted(
        R"(accept_new_connection: (\d+) more connections were refused by the access list$)");
    Told told;
    for (const auto& entry : std::filesystem::directory_iterator(logs)) {
        if (entry.path().filename().string().rfind("pserver.", 0) != 0) continue;
        for (const std::string& line : testsupport::readLines(entry.path())) {
            std::smatch match;
            if (std::regex_search(line, match, counted)) {
                told.counted += std::stoll(match[1]);
            } else if (std::regex_search(line, named)) {
                ++told.named;
            }
        }
    }
    return told;
}

// Waits (bounded) until the logs tell `refused` refusals: the count of the last second comes once it ends.
Told waitForTold(const std::filesystem::path& logs, long long refused) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    Told told = refusalsTold(logs);
    while (told.total() < refused && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
        told = refusalsTold(logs);
    }
    return told;
}

class LogFlood : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "a flood of another user needs root to switch users";
        writeFile(folder.path() / "docs" / "ux" / "index.html", kPage);
    }
    std::string page(int port) { return bodyOf(httpExchange(port, getRequest(port, "/ux/index.html"))); }

    TemporaryFolder folder{"reliability-log-flood"};
};

TEST_F(LogFlood, FiftyThousandRefusedConnectionsInTenSecondsGrowTheLogsByAtMost256KiB) {
    AgentChild agent(folder.path() / "docs");
    ASSERT_NE(agent.port(), 0) << agent.output();
    ASSERT_EQ(page(agent.port()), kPage);
    const uintmax_t before = sizeOfAllFiles(agent.logDirectory());

    constexpr int kConnections = 50000;
    const Flood flood = floodFromAnotherUser(agent.port(), kConnections, 10s);
    ASSERT_GE(flood.attempted, 0) << "the flood could not run as nobody";
    EXPECT_EQ(flood.attempted, kConnections);
    // Ten seconds by the clock, and a little for a retry that came late.
    EXPECT_LT(flood.elapsedMs, 11500);
    // A connection whose handshake outlasted the client's time-out may still have been accepted.
    EXPECT_GE(flood.made, kConnections * 99 / 100);

    const Told told = waitForTold(agent.logDirectory(), flood.made);
    const uintmax_t growth = sizeOfAllFiles(agent.logDirectory()) - before;
    std::printf("%d connections in %lld ms: the logs grew by %ju bytes; %lld refusals named, %lld counted\n",
                flood.made, static_cast<long long>(flood.elapsedMs), growth, told.named, told.counted);
    EXPECT_LE(growth, 256u * 1024) << agent.output();
    // Ten names a second and one count: no refusal goes untold, none is told twice.
    EXPECT_GE(told.total(), flood.made);
    EXPECT_LE(told.total(), flood.attempted);
    EXPECT_LE(told.named, 10 * 12);
    EXPECT_EQ(page(agent.port()), kPage) << agent.output();
    EXPECT_EQ(agent.stop(), 0);
}

TEST_F(LogFlood, LogsAtTheirSizeLimitRotateAndTheAgentKeepsLogging) {
    constexpr uintmax_t kLimit = 4096;
    const auto logs = folder.path() / "log";
    // Both logs already at the limit from an earlier run.
    const std::string earlierAgent(kLimit, 'a');
    const std::string earlierPlugin(kLimit, 'p');
    writeFile(logs / "agent.log", earlierAgent);
    writeFile(logs / "pserver.log", earlierPlugin);
    const auto docs = folder.path() / "docs";
    testsupport::AgentProcess agent(
        testsupport::agentProgram(),
        {"--config-dir", (folder.path() / "config").string(), "--log-dir", logs.string(), "--plugin",
         testsupport::pluginModule(), "--set", "PServer/DocumentRoot=" + docs.string() + "/",
         "--log-file-size", std::to_string(kLimit), "--log-files-kept", "2"},
        {.workingDirectory = {}, .runAs = std::nullopt, .captureErrors = false, .environment = {}});
    const int port = agent.waitForServingPort();
    ASSERT_NE(port, 0) << agent.outputSoFar() << readAllFiles(logs);

    // Eight seconds of refusals: ten lines and a count a second, more than two files of 4 KiB.
    const Flood flood = floodFromAnotherUser(port, 16000, 8s);
    ASSERT_GT(flood.made, 0);
    waitForTold(logs, flood.made);
    // The flood is over and its last count written; one more refusal, named in the current file.
    Client late(port, "127.0.0.77");
    ASSERT_TRUE(late.connected());
    EXPECT_EQ(late.readAll(3000ms), "");
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (readFile(logs / "pserver.log").find("127.0.0.77 is not allowed") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_NE(
        readFile(logs / "pserver.log").find("accept_new_connection: 127.0.0.77 is not allowed to connect"),
        std::string::npos)
        << readAllFiles(logs);

    // The earlier run's agent.log went whole to agent.1.log at the first line of this run.
    EXPECT_TRUE(readFile(logs / "agent.1.log") == earlierAgent) << readFile(logs / "agent.1.log").size();
    EXPECT_NE(readFile(logs / "agent.log").find("pserver-agent: loading"), std::string::npos);
    // pserver.log rotated more than twice: two older parts kept, the earlier run's dropped.
    EXPECT_TRUE(std::filesystem::exists(logs / "pserver.2.log"));
    EXPECT_FALSE(std::filesystem::exists(logs / "pserver.3.log"));
    for (const char* part : {"pserver.log", "pserver.1.log", "pserver.2.log"}) {
        EXPECT_LE(std::filesystem::file_size(logs / part), kLimit) << part;
        EXPECT_EQ(readFile(logs / part).find('p' + std::string(63, 'p')), std::string::npos) << part;
    }
    EXPECT_EQ(page(port), kPage) << readAllFiles(logs);
    EXPECT_EQ(agent.stop(), 0);
}

// The rejections of suspicious paths the plug-in's logs tell, by name and by count.
Told suspiciousPathsTold(const std::filesystem::path& logs, const std::string& named) {
    static const std::regex counted(R"( -> (\d+) more suspicious paths were rejected$)");
    Told told;
    for (const std::string& line : testsupport::readLines(logs / "pserver.log")) {
        std::smatch match;
        if (std::regex_search(line, match, counted)) {
            told.counted += std::stoll(match[1]);
        } else if (line.ends_with(" -> " + named)) {
            ++told.named;
        }
    }
    return told;
}

// 2 000 requests for a file name with a trailing dot from four clients at once: each is answered 404,
// told once in pserver.log (ten names a second, then one count), and nothing reaches standard error.
TEST(SuspiciousPathFlood, TwoThousandRequestsAreToldAtABoundedRateAndNeverOnStandardError) {
    TemporaryFolder folder{"reliability-suspicious-paths"};
    writeFile(folder.path() / "docs" / "ux" / "index.html", kPage);
    AgentChild::Options options;
    options.errorsToFile = true;
    AgentChild agent(folder.path() / "docs", options);
    const int port = agent.port();
    ASSERT_NE(port, 0) << agent.output();
    const uintmax_t before = sizeOfAllFiles(agent.logDirectory());

    constexpr int kClients = 4;
    constexpr int kEach = 500;
    const auto start = std::chrono::steady_clock::now();
    std::vector<int> notFound(kClients, 0);
    {
        std::vector<std::jthread> clients;
        for (int client = 0; client < kClients; ++client) {
            clients.emplace_back([port, &count = notFound[client]] {
                for (int i = 0; i < kEach; ++i)
                    count += statusOf(httpExchange(port, getRequest(port, "/ux/index.html."))) == 404;
            });
        }
    }
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    for (int client = 0; client < kClients; ++client) EXPECT_EQ(notFound[client], kEach) << client;

    const std::string named =
        "Rejecting suspicious path: [" + (folder.path() / "docs/ux/index.html.").string() + "]";
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    Told told = suspiciousPathsTold(agent.logDirectory(), named);
    while (told.total() < kClients * kEach && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
        told = suspiciousPathsTold(agent.logDirectory(), named);
    }
    const uintmax_t growth = sizeOfAllFiles(agent.logDirectory()) - before;
    const std::string errors = readFile(agent.errorFile());
    std::printf(
        "%d requests in %lld s: the logs grew by %ju bytes, standard error %zu bytes; %lld named, "
        "%lld counted\n",
        kClients * kEach, static_cast<long long>(seconds.count()), growth, errors.size(), told.named,
        told.counted);
    EXPECT_GE(told.named, 1) << agent.output();
    EXPECT_EQ(told.total(), kClients * kEach) << agent.output();
    // Each second that had rejections: ten names and one count.
    const long long periods = seconds.count() + 2;
    EXPECT_LE(told.named, 10 * periods);
    EXPECT_LE(growth, static_cast<uintmax_t>(periods) * 11 * 400) << agent.output();
    EXPECT_EQ(errors.find("suspicious"), std::string::npos) << errors.substr(0, 400);
    EXPECT_LT(errors.size(), 1024u) << errors.substr(0, 400);
    EXPECT_EQ(bodyOf(httpExchange(port, getRequest(port, "/ux/index.html"))), kPage);
    EXPECT_EQ(agent.stop(), 0);
}

}  // namespace
}  // namespace reliability
