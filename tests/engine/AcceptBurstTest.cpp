// Many connections opened at once, far more than there are workers: every handshake is taken on the
// first try (a listener whose queue overflows drops the handshake, and the client tries again only
// after a second), every connection is answered, and the access list still refuses its clients
// before a byte is read. Stopping while a burst is being accepted leaves no descriptor open.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engine/connection_io.h"
#include "tests/engine/EngineTestSupport.h"

using namespace enginetest;
using namespace std::chrono_literals;

namespace {

// More than a listen queue of a few dozen holds, fewer than a test process's descriptors.
constexpr int kBurst = 300;
// Connecting at once from several threads outpaces any one accepting thread for a moment.
constexpr int kConnectingThreads = 4;
// Well under the kernel's first retry of a dropped handshake (one second).
constexpr auto kHandshakeBound = 700ms;

void* replyOk(client_connection* conn) {
    conn_printf(conn, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    return handled();
}

// Starts a non-blocking connect to 127.0.0.1:port from fromAddress; -1 on failure.
int startConnect(int port, const char* fromAddress) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, fromAddress, &local.sin_addr);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<uint16_t>(port));
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
        (connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof(server)) != 0 && errno != EINPROGRESS)) {
        close(fd);
        return -1;
    }
    return fd;
}

// Opens count connections at once, from kConnectingThreads threads, and waits for every handshake; the
// sockets, made blocking again, and how long the last handshake took.
std::vector<int> openBurst(int port, int count, const char* fromAddress,
                           std::chrono::steady_clock::duration* slowest) {
    const auto began = std::chrono::steady_clock::now();
    std::vector<std::vector<int>> opened(kConnectingThreads);
    std::vector<std::thread> connecting;
    for (int t = 0; t < kConnectingThreads; ++t) {
        connecting.emplace_back([&opened, t, port, count, fromAddress] {
            for (int i = t; i < count; i += kConnectingThreads) {
                const int fd = startConnect(port, fromAddress);
                if (fd < 0) break;
                opened[static_cast<size_t>(t)].push_back(fd);
            }
        });
    }
    for (std::thread& thread : connecting) thread.join();
    std::vector<int> fds;
    for (const std::vector<int>& some : opened) fds.insert(fds.end(), some.begin(), some.end());
    std::vector<pollfd> waiting;
    for (const int fd : fds) waiting.push_back(pollfd{fd, POLLOUT, 0});
    size_t connected = 0;
    while (connected < waiting.size() && std::chrono::steady_clock::now() - began < 5s) {
        if (poll(waiting.data(), waiting.size(), 100) <= 0) continue;
        for (pollfd& p : waiting) {
            if (p.fd >= 0 && p.revents != 0) {
                p.fd = -1;
                ++connected;
            }
        }
    }
    *slowest = std::chrono::steady_clock::now() - began;
    for (const int fd : fds) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        loopback::setReceiveTimeout(fd, 5000);
    }
    return fds;
}

int openDescriptors() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

TEST(AcceptBurst, EveryConnectionOfABurstIsTakenAtOnceAndAnswered) {
    Engine engine{{"num_threads", "2"}};
    ASSERT_NE(engine.context(), nullptr);
    setHandler([](int32_t event, client_connection* conn, request_details*) -> void* {
        return event == EVENT_NEW_REQUEST ? replyOk(conn) : nullptr;
    });
    std::chrono::steady_clock::duration slowest{};
    std::vector<int> fds = openBurst(engine.port(), kBurst, "127.0.0.1", &slowest);
    ASSERT_EQ(fds.size(), static_cast<size_t>(kBurst));
    EXPECT_LT(slowest, kHandshakeBound) << "a handshake was dropped and retried";
    // Every request goes out before any reply is read: 300 requests for two workers at once.
    for (const int fd : fds) ASSERT_TRUE(sendAll(fd, "GET /x HTTP/1.1\r\n\r\n"));
    int answered = 0;
    for (const int fd : fds) {
        if (bodyOf(readAll(fd)) == "ok") ++answered;
        close(fd);
    }
    EXPECT_EQ(answered, kBurst);
    setHandler(nullptr);
}

TEST(AcceptBurst, ABurstFromARefusedAddressIsClosedUnreadAndLoggedAtTheBoundedRate) {
    Engine engine{{"num_threads", "2"}, {"access_control_list", "-0.0.0.0/0,+127.0.0.1"}};
    ASSERT_NE(engine.context(), nullptr);
    clearLog();
    bool handlerCalled = false;
    setHandler([&handlerCalled](int32_t event, client_connection*, request_details*) -> void* {
        if (event != EVENT_LOG) handlerCalled = true;
        return nullptr;
    });
    const auto began = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration slowest{};
    std::vector<int> fds = openBurst(engine.port(), kBurst, "127.0.0.2", &slowest);
    ASSERT_EQ(fds.size(), static_cast<size_t>(kBurst));
    for (const int fd : fds) {
        // A request sent after the refusal is never answered: the connection just ends.
        sendAll(fd, "GET /x HTTP/1.1\r\n\r\n");
        EXPECT_EQ(readAll(fd), "");
        close(fd);
    }
    EXPECT_FALSE(handlerCalled);
    int named = 0;
    for (const std::string& line : logLines()) {
        if (line.find("127.0.0.2 is not allowed to connect") != std::string::npos) ++named;
    }
    // Ten lines for each second the burst went on (begun), the rest only counted.
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
    EXPECT_GE(named, 1);
    EXPECT_LE(named, 10 * (1 + static_cast<int>(seconds.count())));
    // The page of an admitted client is still served.
    EXPECT_EQ(statusOf(roundTrip(engine.port(), "GET /x HTTP/1.1\r\n\r\n")), 404);
    setHandler(nullptr);
}

TEST(AcceptBurst, StoppingWhileABurstIsBeingAcceptedLeavesNoDescriptorOpen) {
    const int before = openDescriptors();
    std::vector<int> fds;
    {
        Engine engine{{"num_threads", "2"}};
        ASSERT_NE(engine.context(), nullptr);
        const int port = engine.port();
        // Connections keep coming, some with their request and some silent, while the engine stops.
        std::thread burst([port, &fds] {
            for (int i = 0; i < kBurst; ++i) {
                const int fd = startConnect(port, "127.0.0.1");
                if (fd < 0) break;
                if (i % 2 == 0) {
                    std::this_thread::sleep_for(50us);
                    (void)!send(fd, "GET /x HTTP/1.1\r\n\r\n", 19, MSG_NOSIGNAL);
                }
                fds.push_back(fd);
            }
        });
        std::this_thread::sleep_for(5ms);
        const auto stopping = std::chrono::steady_clock::now();
        engine.stop();
        EXPECT_LT(std::chrono::steady_clock::now() - stopping, 5s);
        burst.join();
    }
    for (const int fd : fds) close(fd);
    EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
