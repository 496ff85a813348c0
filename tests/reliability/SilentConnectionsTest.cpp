// Clients that connect and then send nothing, or stop in the middle of a body, against the real engine
// with the front's fifty workers and a short request_timeout: they must not keep every worker from the
// next client. The engine's test handler answers every request and reads POST bodies as the front does.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "tests/engine/EngineTestSupport.h"

namespace {

using namespace enginetest;
using namespace std::chrono_literals;

constexpr int kWorkers = 50;
const char kReply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";

class SilentConnections : public ::testing::Test {
  protected:
    void SetUp() override {
        setHandler([](int32_t event, client_connection* conn, request_details* request) -> void* {
            if (event == EVENT_REQUEST_HEAD) return nullptr;
            if (event != EVENT_NEW_REQUEST) return handled();
            if (std::strcmp(request->request_method, "POST") == 0) {
                char body[256];
                conn_read_body(conn, body, sizeof body);
            }
            conn_printf(conn, "%s", kReply);
            return handled();
        });
    }
    void TearDown() override { setHandler(nullptr); }

    // Opens `count` connections that send `bytes` (maybe nothing) and then wait.
    static std::vector<int> openSilent(int port, int count, const std::string& bytes) {
        std::vector<int> fds;
        for (int i = 0; i < count; ++i) {
            const int fd = connectTo(port, nullptr, 20000);
            if (fd >= 0 && !bytes.empty()) sendAll(fd, bytes);
            fds.push_back(fd);
        }
        return fds;
    }
};

TEST_F(SilentConnections, SilentConnectionsCannotHoldEveryWorker) {
    Engine engine({{"num_threads", std::to_string(kWorkers)}, {"request_timeout", "1"}});
    ASSERT_NE(engine.context(), nullptr);
    struct Case {
        const char* name;
        std::string sent;
    } cases[] = {
        {"nothing at all", ""},
        {"half a head", "GET / HTTP/1.1\r\nHost: 127"},
        {"a head whose body never comes", "POST /x HTTP/1.1\r\nContent-Length: 100\r\n\r\nabc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One more than there are workers: without a limit the last client would wait for ever.
        std::vector<int> silent = openSilent(engine.port(), kWorkers + 1, c.sent);
        const auto asked = std::chrono::steady_clock::now();
        const std::string reply = roundTrip(engine.port(), "GET /served HTTP/1.1\r\n\r\n");
        EXPECT_EQ(bodyOf(reply), "ok") << reply;
        // Generous: the limit is one second; only a client held for ever reaches this.
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 15s);
        for (const int fd : silent) {
            ASSERT_GE(fd, 0);
            // The engine ended each silent connection, answering what had a head.
            const std::string rest = readAll(fd);
            if (c.sent.rfind("POST", 0) == 0) {
                EXPECT_EQ(bodyOf(rest), "ok");
            } else {
                EXPECT_EQ(rest, "");
            }
            ::close(fd);
        }
    }
}

TEST_F(SilentConnections, TheLimitIsThirtySecondsUnlessSet) {
    Engine engine({{"num_threads", "1"}});
    ASSERT_NE(engine.context(), nullptr);
    EXPECT_STREQ(engine.context()->settings[OPT_REQUEST_TIMEOUT], "30");
    // A slow client within the limit is served: the time-out does not cut ordinary pauses short.
    const int fd = connectTo(engine.port(), nullptr, 10000);
    ASSERT_GE(fd, 0);
    sendAll(fd, "GET / HTTP/1.1\r\n");
    std::this_thread::sleep_for(1500ms);
    sendAll(fd, "\r\n");
    EXPECT_EQ(bodyOf(readAll(fd)), "ok");
    ::close(fd);
}

}  // namespace
