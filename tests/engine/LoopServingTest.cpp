// Where requests are served: a loop answers files and the engine's own replies itself, without waiting for
// any client, and hands a request that may wait to the pool. One loop and one pool thread make each
// fault show: a loop that waited for a slow reader, or a file queued behind a request that waits, would
// keep another client's page from it; replies handed between the loop and the pool out of turn would
// reach a pipelining client out of order.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "engine/byte_stream.h"
#include "tests/engine/EngineTestSupport.h"

using namespace enginetest;
using namespace std::chrono_literals;

namespace {

std::atomic<bool> holding{false};
std::atomic<bool> release{false};

// The reply of "/answer": 5 MiB, more than the socket takes from a client that does not read (its send
// buffer grows to 4 MiB at most), written in pieces as the front writes its replies.
std::string bigAnswer() {
    std::string text(5u << 20, ' ');
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('A' + i % 26);
    return text;
}

// Only "/slow" and "/answer" may wait: the handler holds "/slow" until the test lets it go (five
// seconds at most).
int32_t slowMayWait(const request_details* request) {
    return std::strcmp(request->uri, "/slow") == 0 || std::strcmp(request->uri, "/answer") == 0 ? 1 : 0;
}

void* answerSlowAfterRelease(int32_t event, client_connection* conn, request_details* request) {
    if (event == EVENT_NEW_REQUEST && std::strcmp(request->uri, "/answer") == 0) {
        static const std::string text = bigAnswer();
        conn_printf(conn, "HTTP/1.1 200 OK\r\nContent-Length: %zu\r\n\r\n", text.size());
        for (size_t at = 0; at < text.size(); at += 65536)
            conn_write(conn, text.data() + at, std::min<size_t>(65536, text.size() - at));
        return handled();
    }
    if (event != EVENT_NEW_REQUEST || std::strcmp(request->uri, "/slow") != 0) return nullptr;
    holding = true;
    for (int i = 0; i < 500 && !release; ++i) std::this_thread::sleep_for(10ms);
    conn_printf(conn, "%s", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nslow");
    return handled();
}

class LoopServing : public ::testing::Test {
  protected:
    void SetUp() override {
        holding = false;
        release = false;
        setHandler(answerSlowAfterRelease);
        std::ofstream(root_.path() + "/a.txt") << "aaa";
        std::ofstream(root_.path() + "/b.txt") << "bbbb";
        big_.resize(8u << 20);
        for (size_t i = 0; i < big_.size(); ++i) big_[i] = static_cast<char>('a' + i % 23);
        std::ofstream(root_.path() + "/big.bin", std::ios::binary) << big_;
    }
    void TearDown() override {
        release = true;
        setHandler(nullptr);
    }

    Options options() const {
        return {{"num_loops", "1"},           {"num_threads", "1"},
                {"enable_keep_alive", "yes"}, {"document_root", root_.path()},
                {"request_timeout", "10"},    {"enable_directory_listing", "no"}};
    }

    TempDir root_;
    std::string big_;
    const server_callbacks callbacks_{.request_handler = nullptr,
                                      .check_caller = nullptr,
                                      .caller_refusal = nullptr,
                                      .request_may_wait = slowMayWait};
};

TEST_F(LoopServing, ARequestThatMayWaitHoldsThePoolNotTheLoop) {
    Engine engine(options(), true, &callbacks_);
    ASSERT_NE(engine.context(), nullptr);
    const int slow = connectTo(engine.port());
    sendAll(slow, "GET /slow HTTP/1.1\r\n\r\n");
    for (int i = 0; i < 500 && !holding; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(holding);

    // The one pool thread is held: a file and an error reply are still answered at once by the loop.
    const int page = connectTo(engine.port(), nullptr, 2000);
    const auto asked = std::chrono::steady_clock::now();
    sendAll(page, "GET /a.txt HTTP/1.1\r\n\r\n");
    const std::string file = readReply(page);
    sendAll(page, "GET /missing.txt HTTP/1.1\r\n\r\n");
    const std::string missing = readReply(page);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
    EXPECT_EQ(bodyOf(file), "aaa") << file;
    EXPECT_EQ(statusOf(missing), 404) << missing;

    release = true;
    EXPECT_EQ(bodyOf(readReply(slow)), "slow");
    ::close(page);
    ::close(slow);
}

TEST_F(LoopServing, PipelinedRequestsPassingThroughThePoolAreAnsweredInTheirOrder) {
    Engine engine(options(), true, &callbacks_);
    ASSERT_NE(engine.context(), nullptr);
    release = true;
    const int fd = connectTo(engine.port());
    // One write: the loop answers the first, the pool the second, the loop the two after it.
    sendAll(fd,
            "GET /a.txt HTTP/1.1\r\n\r\nGET /slow HTTP/1.1\r\n\r\nGET /b.txt HTTP/1.1\r\n\r\n"
            "GET /missing.txt HTTP/1.1\r\n\r\n");
    const struct {
        int status;
        const char* body;
    } expected[] = {{200, "aaa"}, {200, "slow"}, {200, "bbbb"}, {404, nullptr}};
    for (const auto& row : expected) {
        const std::string reply = readReply(fd);
        ASSERT_EQ(statusOf(reply), row.status) << reply;
        if (row.body != nullptr) {
            EXPECT_EQ(bodyOf(reply), row.body);
        }
    }
    ::close(fd);
}

// A reply of 8 MiB to a client that does not read for a while fills the socket: the rest waits for room
// on the loop, which serves another client meanwhile; the slow client then gets every byte, and the
// request it sent behind it.
TEST_F(LoopServing, AReplyWaitingForRoomLeavesTheLoopFreeAndArrivesWhole) {
    Engine engine(options(), true, &callbacks_);
    ASSERT_NE(engine.context(), nullptr);
    const int reader = loopback::connectLoopback(engine.port(), nullptr, 4096);
    ASSERT_GE(reader, 0);
    sendAll(reader, "GET /big.bin HTTP/1.1\r\n\r\nGET /b.txt HTTP/1.1\r\n\r\n");
    std::this_thread::sleep_for(300ms);

    const int other = connectTo(engine.port(), nullptr, 2000);
    const auto asked = std::chrono::steady_clock::now();
    sendAll(other, "GET /a.txt HTTP/1.1\r\n\r\n");
    EXPECT_EQ(bodyOf(readReply(other)), "aaa");
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
    ::close(other);

    timeval tv{10, 0};
    ::setsockopt(reader, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string bigReply = readReply(reader);
    ASSERT_EQ(statusOf(bigReply), 200);
    EXPECT_EQ(headerOf(bigReply, "Content-Length"), std::to_string(big_.size()));
    // Compared whole: a piece lost, doubled or out of place at a wait for room would show.
    EXPECT_TRUE(bodyOf(bigReply) == big_) << "the body differs from the file";
    EXPECT_EQ(bodyOf(readReply(reader)), "bbbb");
    ::close(reader);
}

// The reply of a request that waited is written by the pool thread as far as the socket takes it; the
// rest goes from the connection's loop, so a client that reads it slowly holds no pool thread: the one
// thread serves another request meanwhile, and the slow client then gets every byte, and the request it
// sent behind.
TEST_F(LoopServing, APoolReplyTheClientReadsSlowlyLeavesThePoolThreadFree) {
    Engine engine(options(), true, &callbacks_);
    ASSERT_NE(engine.context(), nullptr);
    release = true;
    const int reader = loopback::connectLoopback(engine.port(), nullptr, 4096);
    ASSERT_GE(reader, 0);
    sendAll(reader, "GET /answer HTTP/1.1\r\n\r\nGET /b.txt HTTP/1.1\r\n\r\n");
    std::this_thread::sleep_for(300ms);

    const int other = connectTo(engine.port(), nullptr, 2000);
    const auto asked = std::chrono::steady_clock::now();
    sendAll(other, "GET /slow HTTP/1.1\r\n\r\n");
    EXPECT_EQ(bodyOf(readReply(other)), "slow");
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
    ::close(other);

    timeval tv{10, 0};
    ::setsockopt(reader, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string answer = readReply(reader);
    ASSERT_EQ(statusOf(answer), 200);
    EXPECT_TRUE(bodyOf(answer) == bigAnswer()) << "the body differs from what the handler wrote";
    EXPECT_EQ(bodyOf(readReply(reader)), "bbbb");
    ::close(reader);
}

// A handler on the loop may take the connection's stream (as the web socket layer does): the loop lets go
// of its descriptor, so what the client sends next is the taker's to read, and the engine goes on.
TEST_F(LoopServing, AStreamTakenOnTheLoopIsTheTakersAlone) {
    static byte_stream taken{};
    stream_open_plain(&taken, -1);
    setHandler([](int32_t event, client_connection* conn, request_details* request) -> void* {
        if (event != EVENT_NEW_REQUEST || std::strcmp(request->uri, "/take") != 0) return nullptr;
        conn_printf(conn, "%s", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\ntaken");
        return conn_take_stream(conn, &taken) ? handled() : nullptr;
    });
    Engine engine(options(), true, &callbacks_);
    ASSERT_NE(engine.context(), nullptr);
    const int fd = connectTo(engine.port());
    // A request first, and a pause: the kept connection waits in its loop's set, watched there, when the
    // request that takes it comes.
    sendAll(fd, "GET /a.txt HTTP/1.1\r\n\r\n");
    EXPECT_EQ(bodyOf(readReply(fd)), "aaa");
    std::this_thread::sleep_for(50ms);
    sendAll(fd, "GET /take HTTP/1.1\r\n\r\n");
    EXPECT_EQ(bodyOf(readReply(fd)), "taken");
    ASSERT_GE(taken.fd, 0);
    sendAll(fd, "hello");
    // Time for a loop that still watched the descriptor to hear of the bytes before the taker reads them.
    std::this_thread::sleep_for(50ms);
    std::string got;
    char buf[16];
    for (int i = 0; i < 200 && got.size() < 5; ++i) {
        const int64_t n = stream_receive(&taken, buf, sizeof(buf));
        if (n > 0) got.append(buf, static_cast<size_t>(n));
        if (n == STREAM_WAIT) std::this_thread::sleep_for(10ms);
        if (n == STREAM_END || n == STREAM_FAILED) break;
    }
    EXPECT_EQ(got, "hello");
    // The loop serves on, and the taken connection ends when its taker closes it.
    const int other = connectTo(engine.port());
    sendAll(other, "GET /a.txt HTTP/1.1\r\n\r\n");
    EXPECT_EQ(bodyOf(readReply(other)), "aaa");
    stream_close(&taken);
    EXPECT_EQ(readAll(fd), "");
    ::close(other);
    ::close(fd);
}

}  // namespace
