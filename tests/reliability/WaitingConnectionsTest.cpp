// Connections that hold no worker while they wait, against the real engine on loopback: kept-alive and silent
// clients beside a single worker, answered ones handed back at once while others queue for it, a silent flood
// from another user, clients that stop reading a large reply, and a process whose descriptors run out (an
// engine in a child with a low RLIMIT_NOFILE, driven over a pipe). The engine's test handler answers every
// request with a short reply.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "engine/descriptor_budget.h"
#include "engine/engine.h"
#include "tests/engine/EngineTestSupport.h"

namespace {

using namespace enginetest;
using namespace std::chrono_literals;

const char kReply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\nok";

void answerEveryRequest() {
    setHandler([](int32_t event, client_connection* conn, request_details*) -> void* {
        if (event == EVENT_REQUEST_HEAD) return nullptr;
        if (event != EVENT_NEW_REQUEST) return handled();
        conn_printf(conn, "%s", kReply);
        return handled();
    });
}

// A client that asks for path and never reads: its small receive buffer makes the reply fill it and
// the server's send buffer soon. -1 when it could not connect.
int stalledReader(int port, const std::string& path) {
    const int fd = loopback::connectLoopback(port, nullptr, 4096);
    if (fd < 0) return -1;
    sendAll(fd, "GET " + path + " HTTP/1.1\r\n\r\n");
    return fd;
}

// true while the server has neither closed nor reset the connection (nothing is expected on it).
bool stillOpen(int fd) {
    char c;
    const ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

bool endedWithin(int fd, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (!stillOpen(fd)) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

class WaitingConnections : public ::testing::Test {
  protected:
    void SetUp() override { answerEveryRequest(); }
    void TearDown() override {
        setHandler(nullptr);
        setHandlerMayWait(false);
    }
};

TEST_F(WaitingConnections, KeptAliveAndSilentConnectionsLeaveTheOnlyWorkerFree) {
    Engine engine({{"num_threads", "1"}, {"enable_keep_alive", "yes"}});
    ASSERT_NE(engine.context(), nullptr);
    std::vector<int> kept;
    for (int i = 0; i < 20; ++i) {
        const int fd = connectTo(engine.port(), nullptr, 5000);
        ASSERT_GE(fd, 0);
        sendAll(fd, "GET /first HTTP/1.1\r\n\r\n");
        ASSERT_EQ(bodyOf(readReply(fd)), "ok") << i;
        kept.push_back(fd);
    }
    std::vector<int> silent;
    for (int i = 0; i < 50; ++i) silent.push_back(connectTo(engine.port(), nullptr, 5000));
    // One worker, twenty idle kept-alive connections and fifty silent ones: a new client is served.
    EXPECT_EQ(bodyOf(roundTrip(engine.port(), "GET /new HTTP/1.1\r\nConnection: close\r\n\r\n")), "ok");
    // Every kept connection is still served, in any order, on the same connection.
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
        sendAll(*it, "GET /again HTTP/1.1\r\n\r\n");
        EXPECT_EQ(bodyOf(readReply(*it)), "ok");
    }
    for (const int fd : kept) ::close(fd);
    for (const int fd : silent) ::close(fd);
}

// A worker gives the connection it has just answered back to its loop at once, without watching it for
// the client's next request. With a hundred requests that may wait queued behind the one worker, each
// answered connection whose client stays silent goes back at once: a watch of a few milliseconds each
// would add up on the last one's wait.
TEST_F(WaitingConnections, AnsweredConnectionsAreNotWatchedWhileOthersWaitForTheWorker) {
    setHandlerMayWait(true);
    std::atomic<bool> holding{false};
    std::atomic<bool> release{false};
    setHandler([&](int32_t event, client_connection* conn, request_details* request) -> void* {
        if (event == EVENT_REQUEST_HEAD) return nullptr;
        if (event != EVENT_NEW_REQUEST) return handled();
        if (std::strcmp(request->uri, "/hold") == 0) {
            holding = true;
            for (int i = 0; i < 1000 && !release; ++i) std::this_thread::sleep_for(10ms);
        }
        conn_printf(conn, "%s", kReply);
        return handled();
    });
    Engine engine({{"num_threads", "1"}, {"enable_keep_alive", "yes"}});
    ASSERT_NE(engine.context(), nullptr);
    const int holder = connectTo(engine.port(), nullptr, 5000);
    sendAll(holder, "GET /hold HTTP/1.1\r\n\r\n");
    for (int i = 0; i < 500 && !holding; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(holding);
    constexpr int kQueued = 100;
    std::vector<int> queued;
    for (int i = 0; i < kQueued; ++i) {
        queued.push_back(connectTo(engine.port(), nullptr, 5000));
        ASSERT_GE(queued.back(), 0);
        sendAll(queued.back(), "GET /queued HTTP/1.1\r\n\r\n");
    }
    for (int i = 0; i < 500 && engine.context()->queued.load() < kQueued; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(engine.context()->queued.load(), kQueued);

    const auto released = std::chrono::steady_clock::now();
    release = true;
    EXPECT_EQ(bodyOf(readReply(holder)), "ok");
    for (const int fd : queued) EXPECT_EQ(bodyOf(readReply(fd)), "ok");
    const auto took = std::chrono::steady_clock::now() - released;
    // A millisecond a reply; serving them takes a few milliseconds in all.
    EXPECT_LT(took, kQueued * 1ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                                   << " ms for " << kQueued << " replies";
    ::close(holder);
    for (const int fd : queued) ::close(fd);
}

TEST_F(WaitingConnections, AKeptAliveConnectionStillEndsAfterTheRequestTimeout) {
    Engine engine({{"num_threads", "1"}, {"enable_keep_alive", "yes"}, {"request_timeout", "1"}});
    const int fd = connectTo(engine.port(), nullptr, 5000);
    sendAll(fd, "GET / HTTP/1.1\r\n\r\n");
    ASSERT_EQ(bodyOf(readReply(fd)), "ok");
    // Half of the next head, then silence: the limit counts from when the connection began to wait.
    sendAll(fd, "GET / HTTP/1.1\r\nHost");
    EXPECT_TRUE(endedWithin(fd, 10s));
    ::close(fd);
}

TEST_F(WaitingConnections, ASilentFloodOfAnotherUserDoesNotKeepThePageFromItsUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "switching users needs root";
    const passwd* nobody = ::getpwnam("nobody");
    const uid_t uid = nobody != nullptr ? nobody->pw_uid : 65534;
    const gid_t gid = nobody != nullptr ? nobody->pw_gid : 65534;
    constexpr int kFlood = 1000;
    int portPipe[2], ready[2], release[2];
    ASSERT_EQ(::pipe(portPipe), 0);
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    // Forked before the engine starts its threads, so that the child is a plain single-threaded process.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(portPipe[1]);
        ::close(ready[0]);
        ::close(release[1]);
        if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
            ::setresuid(uid, uid, uid) != 0)
            ::_exit(2);
        int port = 0;
        if (::read(portPipe[0], &port, sizeof port) != sizeof port) ::_exit(3);
        int opened = 0;
        std::vector<int> fds;
        for (int i = 0; i < kFlood; ++i) {
            const int fd = connectTo(port, nullptr, 20000);
            if (fd >= 0) ++opened;
            fds.push_back(fd);
        }
        (void)!::write(ready[1], &opened, sizeof opened);
        char c;
        (void)!::read(release[0], &c, 1);  // holds every connection, silent, until the parent is done
        ::_exit(0);
    }
    ::close(portPipe[0]);
    ::close(ready[1]);
    ::close(release[0]);
    // The front's fifty workers and its time-out: the flood outlasts neither by number nor by time.
    Engine engine({{"num_threads", "50"}});
    ASSERT_NE(engine.context(), nullptr);
    const int port = engine.port();
    ASSERT_EQ(::write(portPipe[1], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    ::close(portPipe[1]);
    int opened = 0;
    ASSERT_EQ(::read(ready[0], &opened, sizeof opened), static_cast<ssize_t>(sizeof opened));
    EXPECT_EQ(opened, kFlood);
    // And silent connections of the user's own.
    std::vector<int> own;
    for (int i = 0; i < 200; ++i) own.push_back(connectTo(engine.port(), nullptr, 5000));

    for (int i = 0; i < 10; ++i) {
        const auto asked = std::chrono::steady_clock::now();
        EXPECT_EQ(bodyOf(roundTrip(engine.port(), "GET /page HTTP/1.1\r\nConnection: close\r\n\r\n")), "ok");
        // Generous: only a page that waits for a worker held by the flood comes near it.
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s) << i;
    }
    ::close(release[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::close(ready[0]);
    for (const int fd : own) ::close(fd);
}

TEST_F(WaitingConnections, ClientsThatStopReadingAReplyLoseTheirConnectionAndTheWorkersAreFreed) {
    setHandler(nullptr);  // the engine serves the files itself
    TempDir root;
    const std::string big(32u << 20, 'b');
    root.write("big.bin", big);
    root.write("page.html", "page");
    Engine engine({{"num_threads", "2"}, {"request_timeout", "1"}, {"document_root", root.path()}});
    ASSERT_NE(engine.context(), nullptr);
    std::vector<int> stalled;
    for (int i = 0; i < 4; ++i) {
        const int fd = stalledReader(engine.port(), "/big.bin");
        ASSERT_GE(fd, 0);
        stalled.push_back(fd);
    }
    // The four replies wait for room on their loops, and each gives up after a second without progress;
    // the page is answered meanwhile.
    const auto asked = std::chrono::steady_clock::now();
    const int pageFd = connectTo(engine.port(), nullptr, 30000);
    sendAll(pageFd, "GET /page.html HTTP/1.1\r\nConnection: close\r\n\r\n");
    const std::string page = readAll(pageFd);
    ::close(pageFd);
    EXPECT_EQ(statusOf(page), 200);
    EXPECT_EQ(bodyOf(page), "page") << page;
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 30s);
    // The last stalled reply may still be in its last second when the page has gone out.
    std::this_thread::sleep_for(3s);
    for (const int fd : stalled) {
        timeval tv{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        // Reading now drains what was sent, then finds the connection ended before the whole file.
        size_t received = 0;
        char buffer[65536];
        ssize_t n;
        while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) received += static_cast<size_t>(n);
        EXPECT_TRUE(n == 0 || errno == ECONNRESET) << std::strerror(errno);
        EXPECT_LT(received, big.size());
        ::close(fd);
    }
}

// The send time-out counts from the last byte that left: a reply the client stopped reading ends, and its
// connection with it, about one time-out after that, neither at once nor after a second whole time-out.
TEST_F(WaitingConnections, AReplyEndsOneRequestTimeOutAfterTheClientStoppedReading) {
    setHandler(nullptr);
    TempDir root;
    root.write("big.bin", std::string(32u << 20, 'b'));
    root.write("page.html", "page");
    Engine engine({{"num_threads", "1"}, {"request_timeout", "3"}, {"document_root", root.path()}});
    ASSERT_NE(engine.context(), nullptr);
    const auto asked = std::chrono::steady_clock::now();
    const int fd = stalledReader(engine.port(), "/big.bin");
    ASSERT_GE(fd, 0);
    // The page is answered while the stalled reply waits.
    const int pageFd = connectTo(engine.port(), nullptr, 30000);
    sendAll(pageFd, "GET /page.html HTTP/1.1\r\nConnection: close\r\n\r\n");
    const std::string page = readAll(pageFd);
    ::close(pageFd);
    EXPECT_EQ(bodyOf(page), "page") << page;
    server_counts counts{};
    do {
        std::this_thread::sleep_for(20ms);
        server_get_counts(engine.context(), &counts);
    } while (counts.connections_open > 0 && std::chrono::steady_clock::now() - asked < 10s);
    const auto waited = std::chrono::steady_clock::now() - asked;
    ::close(fd);
    EXPECT_EQ(counts.connections_open, 0);
    // About one time-out (3 s) after the socket filled, which takes a moment after the request.
    EXPECT_GT(waited, 2500ms);
    EXPECT_LT(waited, 5s);
}

// An engine in a child process whose descriptor limit is `limit`, told what to do over a pipe.
class ChildEngine {
  public:
    // loops: the engine's num_loops, or null for its default.
    explicit ChildEngine(rlim_t limit, const char* loops = nullptr) : loops_(loops) {
        if (::pipe(commands_) != 0 || ::pipe(answers_) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(commands_[1]);
            ::close(answers_[0]);
            runChild(limit);
        }
        ::close(commands_[0]);
        ::close(answers_[1]);
        port_ = static_cast<int>(ask('p'));
    }
    ~ChildEngine() {
        stop();
        ::close(commands_[1]);
        ::close(answers_[0]);
    }
    // Stops the child's engine; true when the child exited cleanly.
    bool stop() {
        if (pid_ > 0) {
            ask('q');
            int status = 0;
            ::waitpid(pid_, &status, 0);
            exitedCleanly_ = WIFEXITED(status) && WEXITSTATUS(status) == 0;
            pid_ = -1;
        }
        return exitedCleanly_;
    }
    int port() const { return port_; }
    // 'x': use up every descriptor; 'h': every descriptor below the reserve's line; 'f': free them again;
    // 'c': CPU milliseconds the process spends in one second of wall time; 'p': the port; 'q': stop and exit.
    // -1 when the child does not answer.
    long ask(char command) {
        if (::write(commands_[1], &command, 1) != 1) return -1;
        long answer = -1;
        return ::read(answers_[0], &answer, sizeof answer) == sizeof answer ? answer : -1;
    }

  private:
    [[noreturn]] void runChild(rlim_t limit) {
        rlimit lowered{limit, limit};
        if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) ::_exit(3);
        answerEveryRequest();
        std::vector<int> hoard;
        {
            Options options{{"num_threads", "2"}, {"enable_keep_alive", "yes"}};
            if (loops_ != nullptr) options.emplace_back("num_loops", loops_);
            Engine engine(options);
            for (char command; ::read(commands_[0], &command, 1) == 1 && command != 'q';) {
                long answer = 0;
                if (command == 'p') answer = engine.port();
                if (command == 'x') {
                    for (int fd; (fd = ::dup(0)) >= 0;) hoard.push_back(fd);
                    answer = errno == EMFILE ? static_cast<long>(hoard.size()) : -1;
                }
                if (command == 'h') {
                    // Every descriptor below the reserve's line: what web sockets would hold.
                    int fd;
                    while ((fd = ::dup(0)) >= 0 && !descriptor_in_reserve(fd)) hoard.push_back(fd);
                    if (fd >= 0) ::close(fd);
                    answer = static_cast<long>(hoard.size());
                }
                if (command == 'f') {
                    for (const int fd : hoard) ::close(fd);
                    hoard.clear();
                }
                if (command == 'c') answer = cpuMillisecondsOverOneSecond();
                (void)!::write(answers_[1], &answer, sizeof answer);
            }
        }
        long done = 0;
        (void)!::write(answers_[1], &done, sizeof done);
        ::_exit(0);
    }
    static long cpuMillisecondsOverOneSecond() {
        timespec before{}, after{};
        ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &before);
        std::this_thread::sleep_for(1s);
        ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &after);
        return (after.tv_sec - before.tv_sec) * 1000 + (after.tv_nsec - before.tv_nsec) / 1000000;
    }

    const char* loops_;
    int commands_[2] = {-1, -1};
    int answers_[2] = {-1, -1};
    pid_t pid_ = -1;
    int port_ = 0;
    bool exitedCleanly_ = false;
};

TEST_F(WaitingConnections, WhenDescriptorsRunOutTheEngineWaitsWithoutSpinningAndRecovers) {
    ChildEngine child(128);
    ASSERT_GT(child.port(), 0);
    const int kept = connectTo(child.port(), nullptr, 10000);
    sendAll(kept, "GET / HTTP/1.1\r\n\r\n");
    ASSERT_EQ(bodyOf(readReply(kept)), "ok");

    ASSERT_GT(child.ask('x'), 0);
    // The kernel completes the connection; the engine cannot take it while no descriptor is free.
    const int waiting = connectTo(child.port(), nullptr, 10000);
    ASSERT_GE(waiting, 0);
    sendAll(waiting, "GET /waiting HTTP/1.1\r\n\r\n");
    // A thread that retried at once would burn the whole second; pausing between tries costs little.
    const long cpu = child.ask('c');
    EXPECT_GE(cpu, 0);
    EXPECT_LT(cpu, 300);
    // What the engine already held is still served.
    sendAll(kept, "GET /kept HTTP/1.1\r\n\r\n");
    EXPECT_EQ(bodyOf(readReply(kept)), "ok");

    child.ask('f');
    EXPECT_EQ(bodyOf(readReply(waiting)), "ok");
    EXPECT_EQ(bodyOf(roundTrip(child.port(), "GET /after HTTP/1.1\r\nConnection: close\r\n\r\n")), "ok");
    ::close(waiting);
    ::close(kept);
    EXPECT_TRUE(child.stop());
}

TEST_F(WaitingConnections, PastTheCapTheOldestWaitingConnectionsAreClosedFirst) {
    // A limit of 64 descriptors caps the waiting connections at 32.
    ChildEngine child(64);
    ASSERT_GT(child.port(), 0);
    std::vector<int> silent;
    for (int i = 0; i < 40; ++i) {
        silent.push_back(connectTo(child.port(), nullptr, 10000));
        ASSERT_GE(silent.back(), 0);
        // One at a time, so that the engine takes them in this order.
        std::this_thread::sleep_for(5ms);
    }
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(endedWithin(silent[static_cast<size_t>(i)], 5s)) << i;
    EXPECT_EQ(bodyOf(roundTrip(child.port(), "GET / HTTP/1.1\r\nConnection: close\r\n\r\n")), "ok");
    // The page took the place of the oldest left; the newest are all still waiting.
    for (size_t i = 9; i < silent.size(); ++i) EXPECT_TRUE(stillOpen(silent[i])) << i;
    for (const int fd : silent) ::close(fd);
    EXPECT_TRUE(child.stop());
}

// The cap is the process's, whichever loop holds a connection: with four loops taking new connections in
// turn, the ones closed are still the oldest of all, not the oldest of the loop the new one lands on.
TEST_F(WaitingConnections, PastTheCapTheOldestOfEveryLoopAreClosedFirst) {
    // 128 descriptors cap the waiting connections at 64.
    ChildEngine child(128, "4");
    ASSERT_GT(child.port(), 0);
    std::vector<int> silent;
    for (int i = 0; i < 70; ++i) {
        silent.push_back(connectTo(child.port(), nullptr, 10000));
        ASSERT_GE(silent.back(), 0);
        std::this_thread::sleep_for(5ms);
    }
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(endedWithin(silent[static_cast<size_t>(i)], 5s)) << i;
    EXPECT_EQ(bodyOf(roundTrip(child.port(), "GET / HTTP/1.1\r\nConnection: close\r\n\r\n")), "ok");
    EXPECT_TRUE(endedWithin(silent[6], 5s));
    for (size_t i = 7; i < silent.size(); ++i) EXPECT_TRUE(stillOpen(silent[i])) << i;
    for (const int fd : silent) ::close(fd);
    EXPECT_TRUE(child.stop());
}

// Before, a page request found the descriptors of the reserve taken for good once kept connections and
// web sockets held the rest; now the one it takes from the reserve costs the oldest idle kept connection.
TEST_F(WaitingConnections, AConnectionInTheReserveClosesTheOldestIdleKeptConnection) {
    ChildEngine child(256);
    ASSERT_GT(child.port(), 0);
    std::vector<int> kept;
    for (int i = 0; i < 3; ++i) {
        kept.push_back(connectTo(child.port(), nullptr, 10000));
        sendAll(kept.back(), "GET / HTTP/1.1\r\n\r\n");
        ASSERT_EQ(bodyOf(readReply(kept.back())), "ok") << i;
        std::this_thread::sleep_for(20ms);
    }
    // A connection with half a head waits too, but is not idle: it is never the one closed.
    const int halfHead = connectTo(child.port(), nullptr, 10000);
    sendAll(halfHead, "GET /half");
    std::this_thread::sleep_for(50ms);
    ASSERT_GT(child.ask('h'), 0);

    EXPECT_EQ(bodyOf(roundTrip(child.port(), "GET /page HTTP/1.1\r\nConnection: close\r\n\r\n")), "ok");
    EXPECT_TRUE(endedWithin(kept[0], 2s));
    EXPECT_TRUE(stillOpen(kept[1]));
    EXPECT_TRUE(stillOpen(kept[2]));
    EXPECT_TRUE(stillOpen(halfHead));
    // The next page takes the descriptor the closed one gave back, below the line: it costs nothing.
    EXPECT_EQ(bodyOf(roundTrip(child.port(), "GET /page HTTP/1.1\r\nConnection: close\r\n\r\n")), "ok");
    EXPECT_TRUE(stillOpen(kept[1]));
    sendAll(kept[2], "GET /still HTTP/1.1\r\n\r\n");
    EXPECT_EQ(bodyOf(readReply(kept[2])), "ok");

    child.ask('f');
    for (const int fd : kept) ::close(fd);
    ::close(halfHead);
    EXPECT_TRUE(child.stop());
}

}  // namespace
