// The engine's own error replies on a kept connection, over a real socket: a missing file (404), a range
// past the file (416) and an HTTP version the engine does not speak (505), one after the other on one
// connection that has served a request before, each answered within a millisecond of its request's last
// byte (the fastest of a few rounds); once at once after the reply before and once after a pause, when its
// loop has long gone back to wait for the next head. A reply that waited for more bytes of a head already
// whole, for an acknowledgement (Nagle) or for anything else would be late.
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
    // The faults this catches cost tens of milliseconds on every answer (a delayed acknowledgement, a wait
    // for bytes that never come); a busy machine may make any one answer late. So the rows go round a few
    // times on the one connection and each row's fastest answer is held to the millisecond.
    enum { ROUNDS = 5 };
    long fastest[2][3];
    std::string seen[2][3];
    for (int round = 0; round < ROUNDS; ++round) {
        for (const bool afterAPause : {false, true}) {
            for (int i = 0; i < 3; ++i) {
                const Row& row = rows[i];
                // The connection waits in its loop's set for its next head meanwhile.
                if (afterAPause) std::this_thread::sleep_for(std::chrono::milliseconds(8));
                sendAll(fd, row.request);
                const Clock::time_point sent = Clock::now();
                const std::string reply = readWholeReply(fd);
                const long took =
                    std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sent).count();
                ASSERT_EQ(statusOf(reply), row.status) << row.request;
                EXPECT_EQ(headerOf(reply, "Connection"), "keep-alive") << row.request;
                long& best = fastest[afterAPause][i];
                if (round == 0 || took < best) best = took;
                seen[afterAPause][i] += " " + std::to_string(took);
            }
        }
    }
    for (const bool afterAPause : {false, true}) {
        for (int i = 0; i < 3; ++i) {
            EXPECT_LT(fastest[afterAPause][i], 1000)
                << rows[i].status << (afterAPause ? " after a pause" : " at once") << ": answered after (us)"
                << seen[afterAPause][i];
        }
    }
    close(fd);
}

}  // namespace
