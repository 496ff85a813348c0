// The engine's own error replies on a kept connection, over a real socket: a missing file (404), a range
// past the file (416) and an HTTP version the engine does not speak (505), one after the other on one
// connection that has served a request before, each answered within a millisecond of its request's last
// byte; once at once after the reply before (the worker still watches the connection) and once after the
// connection went back to wait for its next head. A reply that waited for more bytes of a head already
// whole, for an acknowledgement (Nagle) or for anything but the connection's own bytes would be late.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "tests/engine/EngineTestSupport.h"

using namespace enginetest;

namespace {

using Clock = std::chrono::steady_clock;

// One whole reply (its head and its Content-Length of body), read as it comes in, not a byte at a time.
std::string readWholeReply(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        const size_t end = out.find("\r\n\r\n");
        if (end != std::string::npos) {
            const std::string length = headerOf(out, "Content-Length");
            if (out.size() >= end + 4 + (length.empty() ? 0 : std::stoul(length))) return out;
        }
        const ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) return out;
        out.append(buf, static_cast<size_t>(n));
    }
}

TEST(KeptErrorReplies, EachOfThreeInARowIsAnsweredWithinAMillisecond) {
    TempDir dir;
    std::ofstream(dir.path() + "/hundred.txt") << std::string(100, 'x');
    setHandler(nullptr);
    Engine engine({{"document_root", dir.path()}, {"enable_keep_alive", "yes"}});

    struct Row {
        const char* request;
        int status;
    } rows[] = {
        {"GET /missing.txt HTTP/1.1\r\nHost: a\r\n\r\n", 404},
        {"GET /hundred.txt HTTP/1.1\r\nHost: a\r\nRange: bytes=500-600\r\n\r\n", 416},
        {"GET /hundred.txt HTTP/2.0\r\nHost: a\r\nConnection: keep-alive\r\n\r\n", 505},
    };
    const int fd = connectTo(engine.port());
    ASSERT_GE(fd, 0);
    const int noDelay = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof(noDelay));
    sendAll(fd, "GET /hundred.txt HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_EQ(statusOf(readWholeReply(fd)), 200);
    for (const bool afterAPause : {false, true}) {
        for (const Row& row : rows) {
            // Past the worker's watch, the connection waits in the waiting set for its next head.
            if (afterAPause) std::this_thread::sleep_for(std::chrono::microseconds(4 * KEPT_WATCH_US));
            sendAll(fd, row.request);
            const Clock::time_point sent = Clock::now();
            const std::string reply = readWholeReply(fd);
            const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sent);
            ASSERT_EQ(statusOf(reply), row.status) << row.request;
            EXPECT_EQ(headerOf(reply, "Connection"), "keep-alive") << row.request;
            EXPECT_LT(took.count(), 1000) << row.status << (afterAPause ? " after a pause" : " at once")
                                          << ": answered after " << took.count() << " us";
        }
    }
    close(fd);
}

}  // namespace
