// RFC 6455 rules the events socket enforces, tried as a client would against the real plug-in started by
// this process acting as the agent: which close codes and reasons are echoed and which fail the
// connection, that a pong waiting to leave is replaced by a newer one, that only a GET upgrades, and that
// an upgrade with two Origin headers is refused.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <cstdint>
#include <string>

#include "tests/support/ClientFrames.h"
#include "tests/support/HttpText.h"
#include "tests/support/InProcessAgent.h"
#include "tests/support/LoopbackClient.h"
#include "tests/support/LoopbackSocket.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Client;

const std::string kEventsPath = "/UpdateServiceProxySkeleton/allEvents.ws";
const std::string kBadRequest = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const std::string kForbidden =
    "HTTP/1.1 403 Forbidden\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 0\r\n"
    "Connection: close\r\n\r\n";

std::string closePayload(uint16_t code, const std::string& reason = std::string()) {
    return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)} + reason;
}

// The status code of a server close frame; -1 when the frame is not a close, or has no code.
int closeCodeOf(const testsupport::Client::Frame& frame) {
    if (frame.opcode() != 0x8 || frame.payload.size() < 2) return -1;
    return (static_cast<uint8_t>(frame.payload[0]) << 8) | static_cast<uint8_t>(frame.payload[1]);
}

class AgentProtocol : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        agent = new testsupport::InProcessAgent("websocket-protocol");
        started = agent->start(error);
    }
    static void TearDownTestSuite() {
        delete agent;
        agent = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(started) << error; }

    // An open events socket, or a failure naming why not.
    ::testing::AssertionResult open(Client& client) {
        if (!client.send(testsupport::upgradeRequest(kEventsPath, agent->origin())))
            return ::testing::AssertionFailure() << "upgrade not sent";
        const std::string head = client.readHead();
        if (head.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0) != 0)
            return ::testing::AssertionFailure() << "upgrade answered [" << head << "]";
        return ::testing::AssertionSuccess();
    }

    // Sends a close frame with this payload and returns the code of the server's close in answer (-1
    // when none came), having checked that the server then ends the connection.
    int closeAnsweredWith(const std::string& payload, const std::string& label) {
        Client client(agent->port());
        EXPECT_TRUE(open(client)) << label;
        EXPECT_TRUE(client.send(testframes::clientFrame(true, 0x8, payload))) << label;
        const auto frame = client.readFrame();
        EXPECT_TRUE(client.closedByPeer()) << label;
        return frame ? closeCodeOf(*frame) : -1;
    }

    static testsupport::InProcessAgent* agent;
    static bool started;
    static std::string error;
};
testsupport::InProcessAgent* AgentProtocol::agent = nullptr;
bool AgentProtocol::started = false;
std::string AgentProtocol::error;

TEST_F(AgentProtocol, ACloseCodeThatMayNotBeSentIsAnsweredWith1002AndOthersAreEchoed) {
    const struct {
        uint16_t sent;
        int answered;
    } cases[] = {
        {0, 1002},    {999, 1002},  {1000, 1000}, {1001, 1001}, {1002, 1002}, {1003, 1003}, {1004, 1002},
        {1005, 1002}, {1006, 1002}, {1007, 1007}, {1008, 1008}, {1011, 1011}, {1014, 1014}, {1015, 1002},
        {1016, 1002}, {2000, 1002}, {2999, 1002}, {3000, 3000}, {4999, 4999}, {5000, 1002}, {65535, 1002},
    };
    for (const auto& c : cases) {
        const std::string label = "code " + std::to_string(c.sent);
        EXPECT_EQ(closeAnsweredWith(closePayload(c.sent), label), c.answered) << label;
    }
}

TEST_F(AgentProtocol, ACloseReasonThatIsNotUtf8IsAnsweredWith1007) {
    const struct {
        const char* name;
        std::string reason;
        int answered;
    } cases[] = {
        {"ASCII", "going home", 1000},
        {"two-byte and four-byte characters", "\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80", 1000},
        {"empty", "", 1000},
        {"a lone continuation byte", "bye\x80", 1007},
        {"a character cut short", "bye\xC3", 1007},
        {"an overlong slash", "\xC0\xAF", 1007},
        {"a UTF-16 surrogate", "\xED\xA0\x80", 1007},
        {"past U+10FFFF", "\xF4\x90\x80\x80", 1007},
    };
    for (const auto& c : cases)
        EXPECT_EQ(closeAnsweredWith(closePayload(1000, c.reason), c.name), c.answered) << c.name;
}

TEST_F(AgentProtocol, OnlyAGetUpgradesEveryOtherMethodIsABadRequest) {
    const struct {
        const char* method;
        const char* extra;  // a POST without a length gets no reply before any route is taken
    } cases[] = {
        {"POST", "Content-Length: 0\r\n"},
        {"PUT", "Content-Length: 0\r\n"},
        {"DELETE", ""},
        {"HEAD", ""},
        {"CONNECT", ""},
    };
    for (const auto& c : cases) {
        std::string request = testsupport::upgradeRequest(kEventsPath, agent->origin());
        request.replace(0, 3, c.method);
        request.insert(request.size() - 2, c.extra);
        Client client(agent->port());
        ASSERT_TRUE(client.send(request)) << c.method;
        EXPECT_EQ(client.readAll(), kBadRequest) << c.method;
        EXPECT_TRUE(client.ended()) << c.method;
    }
    Client get(agent->port());
    EXPECT_TRUE(open(get));
}

TEST_F(AgentProtocol, AnUpgradeWithTwoOriginHeadersIsRefusedAsAForeignOriginIs) {
    const std::string own = agent->origin();
    const struct {
        const char* name;
        std::string origins;
    } cases[] = {
        {"the own origin twice", "Origin: " + own + "\r\nOrigin: " + own + "\r\n"},
        {"the own origin in two letter cases", "Origin: " + own + "\r\norigin: " + own + "\r\n"},
        {"own, then foreign", "Origin: " + own + "\r\nORIGIN: http://evil.example\r\n"},
        {"foreign, then own", "origin: http://evil.example\r\nOrigin: " + own + "\r\n"},
    };
    for (const auto& c : cases) {
        std::string request = testsupport::upgradeRequest(kEventsPath);
        request.insert(request.size() - 2, c.origins);
        Client client(agent->port());
        ASSERT_TRUE(client.send(request)) << c.name;
        EXPECT_EQ(client.readAll(), kForbidden) << c.name;
    }
    // One Origin, in any letter case, still opens.
    std::string single = testsupport::upgradeRequest(kEventsPath);
    single.insert(single.size() - 2, "oRIGIN: " + own + "\r\n");
    Client client(agent->port());
    ASSERT_TRUE(client.send(single));
    EXPECT_EQ(client.readHead().rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u);
}

// A client that pings far faster than it reads: while a pong waits to leave, a newer ping replaces it, so
// the client gets fewer pongs than it sent pings, the last one answering its last ping, and the pongs
// never pile up to the backlog bound (which would end the connection).
TEST_F(AgentProtocol, WhileAPongWaitsANewerPingReplacesIt) {
    const int fd = loopback::connectLoopback(agent->port(), nullptr, 4096);
    ASSERT_GE(fd, 0);
    loopback::setReceiveTimeout(fd, 3000);
    ASSERT_TRUE(loopback::sendAll(fd, testsupport::upgradeRequest(kEventsPath, agent->origin())));
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 4096 && recv(fd, &c, 1, 0) == 1)
        head.push_back(c);
    ASSERT_EQ(head.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << head;

    // 60 000 pings of 125 bytes: their pongs would be 7.6 MB, far past what the kernel buffers hold.
    constexpr int kPings = 60000;
    auto payloadOf = [](int n) {
        std::string payload = "ping " + std::to_string(n) + " ";
        payload.resize(125, '.');
        return payload;
    };
    std::string pings;
    for (int n = 0; n < kPings; ++n) pings += testframes::clientFrame(true, 0x9, payloadOf(n));
    ASSERT_TRUE(loopback::sendAll(fd, pings));

    // Everything the server sends, until it has been quiet for half a second.
    std::string bytes;
    loopback::setReceiveTimeout(fd, 500);
    char buffer[65536];
    bool ended = false;
    for (;;) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            ended = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
            break;
        }
        bytes.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    EXPECT_FALSE(ended) << "the connection was ended";
    // Every frame a pong of 125 bytes: 0x8A, 125, the payload.
    ASSERT_EQ(bytes.size() % 127, 0u);
    const size_t pongs = bytes.size() / 127;
    for (size_t at = 0; at < bytes.size(); at += 127) ASSERT_EQ(bytes.substr(at, 2), "\x8A\x7D") << at;
    EXPECT_LT(pongs, static_cast<size_t>(kPings));
    EXPECT_GT(pongs, 0u);
    EXPECT_EQ(bytes.substr(bytes.size() - 125), payloadOf(kPings - 1));
}

}  // namespace
