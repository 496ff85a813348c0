// Request bodies over real loopback sockets: a head is screened before any of its body is read, a body
// that is slow or silent holds no worker, the request time-out is one deadline for head and body (the
// wait for room included), the room all bodies hold is bounded (a body without room waits, it does not
// fail; a small one never waits behind larger ones), and a body in many pieces reaches the handler whole,
// after exactly one screening of its head.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/context.h"
#include "tests/engine/EngineTestSupport.h"

using namespace enginetest;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t kMiB = int64_t{1} << 20;

// Reads the whole body the engine has for the request.
std::string wholeBody(client_connection* conn) {
    std::string body;
    char piece[64 * 1024];
    for (int n; (n = conn_read_body(conn, piece, sizeof piece)) > 0;)
        body.append(piece, static_cast<size_t>(n));
    return body;
}

void* replyWith(client_connection* conn, const std::string& body) {
    conn_printf(conn, "HTTP/1.1 200 OK\r\nContent-Length: %zu\r\nConnection: keep-alive\r\n\r\n",
                body.size());
    conn_write(conn, body.data(), body.size());
    return handled();
}

std::string postHead(const std::string& target, int64_t length, const std::string& extra = std::string()) {
    return "POST " + target + " HTTP/1.1\r\nContent-Length: " + std::to_string(length) + "\r\n" + extra +
           "\r\n";
}

// true once the server has closed (or reset) the connection within the limit; what came is in received.
bool closedWithin(int fd, std::chrono::milliseconds limit, std::string* received = nullptr) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        char buf[4096];
        const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
        if (n > 0 && received != nullptr) received->append(buf, static_cast<size_t>(n));
        if (n < 0) std::this_thread::sleep_for(5ms);
    }
    return false;
}

// true when nothing at all has come on the connection within the limit.
bool silentFor(int fd, std::chrono::milliseconds limit) {
    std::this_thread::sleep_for(limit);
    char c;
    const ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

class RequestBodyTest : public ::testing::Test {
  protected:
    // Heads to "/refused" are refused with 403; every other request is answered with its whole body.
    void SetUp() override {
        setHandler([this](int32_t event, client_connection* conn, request_details* request) -> void* {
            if (event == EVENT_REQUEST_HEAD) {
                record(std::string("head ") + request->uri);
                if (std::strcmp(request->uri, "/refused") != 0) return nullptr;
                conn_printf(conn, "%s",
                            "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                return handled();
            }
            if (event != EVENT_NEW_REQUEST) return nullptr;
            record(std::string("request ") + request->uri);
            return replyWith(conn, wholeBody(conn));
        });
    }
    void TearDown() override { setHandler(nullptr); }

    void record(const std::string& event) {
        std::lock_guard<std::mutex> guard(lock_);
        events_.push_back(event);
    }
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> guard(lock_);
        return events_;
    }

    std::mutex lock_;
    std::vector<std::string> events_;
};

TEST_F(RequestBodyTest, ARefusedHeadIsAnsweredBeforeItsBodyAndTakesNoRoom) {
    Engine engine({{"num_threads", "2"}});
    std::vector<int> fds;
    // More than all body room would hold, had the bodies been given room before their heads were judged.
    for (int i = 0; i < 20; ++i) {
        const int fd = connectTo(engine.port(), nullptr, 3000);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendAll(fd, postHead("/refused", kMiB)));
        fds.push_back(fd);
    }
    for (int fd : fds) {
        std::string answer;
        // No body byte was sent: the refusal comes on the head alone, and the connection ends.
        EXPECT_TRUE(closedWithin(fd, 2000ms, &answer));
        EXPECT_EQ(statusOf(answer), 403) << answer;
        close(fd);
    }
    EXPECT_EQ(engine.context()->body_bytes.load(), 0);
    for (const std::string& event : events()) EXPECT_EQ(event, "head /refused");
}

TEST_F(RequestBodyTest, ABodyThatDoesNotComeHoldsNoWorker) {
    Engine engine({{"num_threads", "1"}});
    const int silent = connectTo(engine.port(), nullptr, 3000);
    ASSERT_GE(silent, 0);
    ASSERT_TRUE(sendAll(silent, postHead("/slow", 100) + "abc"));
    std::this_thread::sleep_for(100ms);

    // The only worker is free: another client is served at once.
    const auto began = Clock::now();
    const std::string answer = roundTrip(engine.port(), postHead("/quick", 4) + "body");
    EXPECT_EQ(bodyOf(answer), "body") << answer;
    EXPECT_LT(Clock::now() - began, 1000ms);
    // Meanwhile the slow body holds room for what is still to come of it.
    EXPECT_EQ(engine.context()->body_bytes.load(), 97);

    // The rest of the slow body comes: its request goes on with all of it.
    ASSERT_TRUE(sendAll(silent, std::string(97, 'x')));
    EXPECT_EQ(bodyOf(readReply(silent)), "abc" + std::string(97, 'x'));
    close(silent);
    EXPECT_TRUE(waitFor([&] { return engine.context()->body_bytes.load() == 0; }, 2000ms));
}

TEST_F(RequestBodyTest, TheRequestTimeOutIsOneDeadlineForHeadAndBody) {
    Engine engine({{"num_threads", "2"}, {"request_timeout", "2"}});
    const int fd = connectTo(engine.port(), nullptr, 3000);
    ASSERT_GE(fd, 0);
    const auto began = Clock::now();
    // Half the head first, then the rest and a byte of body every 300 ms: every pause is within the
    // time-out, the request as a whole is not. The first pause is long enough that a body given a new
    // deadline when it goes back for collection would end 1.5 s late.
    ASSERT_TRUE(sendAll(fd, "POST /trickle HTTP/1.1\r\n"));
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(sendAll(fd, "Content-Length: 100\r\n\r\n"));
    std::string answer;
    bool ended = false;
    for (int sent = 0; sent < 20 && !ended; ++sent) {
        sendAll(fd, "x");
        ended = closedWithin(fd, 300ms, &answer);
    }
    const auto took = Clock::now() - began;
    close(fd);
    ASSERT_TRUE(ended) << "the trickler still runs after 6 s";
    EXPECT_GE(took, 1900ms);
    // A deadline given anew when the body went to be collected would end it 1.5 s later, at 3.5 s.
    EXPECT_LT(took, 2600ms);
    // The body is used as far as it arrived by the deadline.
    EXPECT_EQ(statusOf(answer), 200) << answer;
    EXPECT_GT(bodyOf(answer).size(), 0u);
    EXPECT_LT(bodyOf(answer).size(), 10u) << answer;
}

// Silent bodies of 1 MiB, one after another, until one finds no room and waits for it: that one is the
// last. Empty when the engine did not get there.
std::vector<int> fillUntilOneWaits(Engine& engine) {
    std::vector<int> fds;
    for (int i = 0; i < 20; ++i) {
        const int fd = connectTo(engine.port(), nullptr, 5000);
        if (fd < 0 || !sendAll(fd, postHead("/holder", kMiB))) break;
        fds.push_back(fd);
        const int64_t held = (i + 1) * kMiB;
        if (!waitFor(
                [&] {
                    return engine.context()->body_bytes.load() == held ||
                           engine.context()->bodies_awaiting_room.load() == 1;
                },
                3000ms)) {
            break;
        }
        if (engine.context()->bodies_awaiting_room.load() == 1) return fds;
    }
    for (const int fd : fds) close(fd);
    return {};
}

TEST_F(RequestBodyTest, ABodyWithoutRoomWaitsForItInsteadOfFailing) {
    Engine engine({{"num_threads", "4"}});
    // Silent bodies that take all the room large bodies may take.
    std::vector<int> holders;
    const int64_t largeRoom = int64_t{BODY_BYTES_MAX} - SMALL_BODIES_ROOM;
    for (int64_t held = 0; held < largeRoom; held += kMiB) {
        const int fd = connectTo(engine.port(), nullptr, 5000);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendAll(fd, postHead("/holder", kMiB)));
        holders.push_back(fd);
    }
    ASSERT_TRUE(waitFor([&] { return engine.context()->body_bytes.load() == largeRoom; }, 3000ms));

    // A large body that comes after its head finds no room: it waits, unanswered, and is not refused.
    const std::string body(SMALL_BODY_MAX + 1, 'w');
    const int waiting = connectTo(engine.port(), nullptr, 5000);
    ASSERT_GE(waiting, 0);
    ASSERT_TRUE(sendAll(waiting, postHead("/waits", static_cast<int64_t>(body.size()))));
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(sendAll(waiting, body));
    EXPECT_TRUE(silentFor(waiting, 500ms));
    EXPECT_EQ(engine.context()->body_bytes.load(), largeRoom);
    EXPECT_EQ(engine.context()->bodies_awaiting_room.load(), 1);

    // One holder gives up: its request goes on with what arrived, its room is free, and the waiting body
    // is read and answered whole.
    close(holders.back());
    holders.pop_back();
    EXPECT_EQ(bodyOf(readReply(waiting)), body);
    close(waiting);
    for (int fd : holders) close(fd);
    EXPECT_TRUE(waitFor([&] { return engine.context()->body_bytes.load() == 0; }, 3000ms));
}

// Before, a UI call's small body waited behind every larger one without room, for their whole time-out.
TEST_F(RequestBodyTest, ASmallBodyNeverWaitsBehindLargerOnes) {
    Engine engine({{"num_threads", "4"}});
    // The last of them waits for room; the small ones that come after it pass it, at every size up to
    // the largest small body.
    std::vector<int> holders = fillUntilOneWaits(engine);
    ASSERT_FALSE(holders.empty());
    for (const int64_t size : {int64_t{7}, int64_t{4096}, int64_t{SMALL_BODY_MAX}}) {
        const std::string body(static_cast<size_t>(size), 's');
        const int fd = connectTo(engine.port(), nullptr, 5000);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendAll(fd, postHead("/small", size)));
        std::this_thread::sleep_for(20ms);
        const auto sent = Clock::now();
        ASSERT_TRUE(sendAll(fd, body));
        EXPECT_EQ(bodyOf(readReply(fd)), body) << size;
        EXPECT_LT(Clock::now() - sent, 500ms) << size;
        close(fd);
    }
    EXPECT_EQ(engine.context()->bodies_awaiting_room.load(), 1);
    for (int fd : holders) close(fd);
    EXPECT_TRUE(waitFor([&] { return engine.context()->body_bytes.load() == 0; }, 3000ms));
}

// Before, the time a body waited for room was added to its deadline: behind bodies that never came it
// waited their whole time-out, then had one of its own.
TEST_F(RequestBodyTest, ABodyWaitingForRoomEndsByItsHeadsDeadline) {
    Engine engine({{"num_threads", "4"}, {"request_timeout", "2"}});
    const auto began = Clock::now();
    std::vector<int> holders = fillUntilOneWaits(engine);
    ASSERT_FALSE(holders.empty());
    const int waiting = holders.back();
    holders.pop_back();
    std::string answer;
    EXPECT_TRUE(closedWithin(waiting, 5000ms, &answer));
    const auto took = Clock::now() - began;
    close(waiting);
    for (int fd : holders) close(fd);
    // It goes on at its deadline with what came (nothing), and is not kept: its body was never read.
    EXPECT_EQ(statusOf(answer), 200) << answer;
    EXPECT_EQ(bodyOf(answer), "");
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 2900ms);
    EXPECT_TRUE(waitFor([&] { return engine.context()->body_bytes.load() == 0; }, 3000ms));
}

TEST_F(RequestBodyTest, ABodyInManyPiecesReachesTheHandlerWholeAfterOneScreening) {
    Engine engine({{"num_threads", "2"}, {"enable_keep_alive", "yes"}});
    const int fd = connectTo(engine.port(), nullptr, 5000);
    ASSERT_GE(fd, 0);
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::string body;
    for (int i = 0; body.size() < 60000; ++i) body += std::to_string(i) + ",";
    // Some body bytes with the head, the rest in 600 pieces with pauses between them.
    const size_t withHead = 17;
    ASSERT_TRUE(
        sendAll(fd, postHead("/pieces", static_cast<int64_t>(body.size())) + body.substr(0, withHead)));
    for (size_t at = withHead; at < body.size(); at += 100) {
        ASSERT_TRUE(sendAll(fd, body.substr(at, 100)));
        if (at % 1000 < 100) std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(bodyOf(readReply(fd)), body);
    // The connection is kept: the next request on it is served as well.
    ASSERT_TRUE(sendAll(fd, postHead("/next", 2) + "ok"));
    EXPECT_EQ(bodyOf(readReply(fd)), "ok");
    close(fd);
    const std::vector<std::string> expected = {"head /pieces", "request /pieces", "head /next",
                                               "request /next"};
    EXPECT_EQ(events(), expected);
}

TEST_F(RequestBodyTest, ABodyLargerThanAllRoomIsRefused) {
    Engine engine({{"num_threads", "1"}});
    const std::string answer = roundTrip(engine.port(), postHead("/huge", BODY_BYTES_MAX + 1));
    EXPECT_EQ(statusOf(answer), 413) << answer;
    EXPECT_EQ(engine.context()->body_bytes.load(), 0);
}

}  // namespace
