// One message shared by many connections (an event to every open socket): each connection's peer gets exactly
// the bytes it would get for the text alone, in its protocol and coding; shared and own messages leave in the
// order they were queued, before the opening and after it, and a message alone leaves after the rest of a
// frame the socket had not taken; a shared frame counts toward the backlog bound like any other; sockets on
// every loop, each sent to from several threads at once, get every message of each thread in its order; and
// connections on several threads framing one message at once all get the same bytes. Over real loopback
// connections served by the real engine (the request handler is the one SocketTest.cpp defines).
#include "websocket/OutgoingMessage.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

#include "json/Xml2Json.h"
#include "tests/websocket/EngineHarness.h"
#include "websocket/FrameCodec.h"
#include "websocket/Socket.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Client;

const std::string kEvent = "<Event><Type>DownloadProgress</Type><percent>40</percent></Event>";

// A server text frame as the peer sees it, written out here rather than by the codec under test.
std::string rfc6455Text(const std::string& text) {
    std::string frame("\x81", 1);
    if (text.size() < 126) {
        frame += static_cast<char>(text.size());
    } else if (text.size() < 65536) {
        frame += static_cast<char>(126);
        frame += static_cast<char>(text.size() >> 8);
        frame += static_cast<char>(text.size() & 0xFF);
    } else {
        frame += static_cast<char>(127);
        for (int shift = 56; shift >= 0; shift -= 8)
            frame += static_cast<char>((text.size() >> shift) & 0xFF);
    }
    return frame + text;
}

std::string draftText(const std::string& text) {
    return std::string(1, '\x00') + text + "\xFF";
}

enum class Kind { Rfc6455, Draft76, Draft75 };

// Opens a connection of the kind and reads its handshake reply whole.
void openAs(Kind kind, Client& client, int port) {
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);
    if (kind == Kind::Rfc6455) {
        ASSERT_TRUE(client.send(testsupport::upgradeRequest("/probe.ws", origin)));
        ASSERT_EQ(client.readHead().rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u);
        return;
    }
    std::string request =
        "GET /probe.ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: WebSocket\r\nConnection: "
        "Upgrade\r\nOrigin: " +
        origin + "\r\n";
    if (kind == Kind::Draft76) {
        request +=
            "Sec-WebSocket-Key1: 18x 6]8vM;54 *(5:  {   U1]8  z [  8\r\n"
            "Sec-WebSocket-Key2: 1_ tx7X d  <  nw  334J702) 7]o}` 0\r\n\r\nTm[K T2u";
    } else {
        request += "\r\n";
    }
    ASSERT_TRUE(client.send(request));
    ASSERT_EQ(client.readHead().rfind("HTTP/1.1 101 Web Socket Protocol Handshake\r\n", 0), 0u);
    if (kind == Kind::Draft76) {
        ASSERT_EQ(client.readExactly(16), "fQJ,fN/4F4!~K~MH");
    }
}

std::string framed(Kind kind, const std::string& text) {
    return kind == Kind::Rfc6455 ? rfc6455Text(text) : draftText(text);
}

TEST(SharedMessage, EveryKindAndCodingGetsTheBytesItWouldGetForTheTextAlone) {
    const std::string json = Xml2Json().convert(kEvent);
    ASSERT_FALSE(json.empty());
    ASSERT_NE(json, kEvent);
    const Kind kinds[] = {Kind::Rfc6455, Kind::Draft76, Kind::Draft75, Kind::Rfc6455};
    const auto event = std::make_shared<const OutgoingMessage>(kEvent);
    const auto other = std::make_shared<const OutgoingMessage>("<Event><Type>Done</Type></Event>");
    for (const int coding : {0, 1}) {
        SCOPED_TRACE("coding " + std::to_string(coding));
        harness::Server server(coding, 0);
        ASSERT_TRUE(server.started());
        std::vector<std::unique_ptr<Client>> clients;
        for (const Kind kind : kinds) {
            clients.push_back(std::make_unique<Client>(server.port));
            openAs(kind, *clients.back(), server.port);
        }
        ASSERT_TRUE(server.journal.waitFor("open", std::size(kinds)));
        // The same two messages go to every connection, the first as a shared one, the second as text.
        for (size_t i = 0; i < std::size(kinds); ++i) {
            server.listener(i)->sendShared(event);
            server.listener(i)->send(other->text());
        }
        for (size_t i = 0; i < std::size(kinds); ++i) {
            const std::string first = framed(kinds[i], coding == 1 ? json : kEvent);
            const std::string second = framed(kinds[i], coding == 1 ? other->coded(true) : other->text());
            EXPECT_EQ(clients[i]->readExactly(first.size() + second.size()), first + second)
                << "socket " << i;
        }
    }
}

TEST(SharedMessage, SharedAndOwnMessagesLeaveInTheOrderTheyWereQueuedBeforeAndAfterTheOpening) {
    harness::Server server(0, 0);
    ASSERT_TRUE(server.started());
    const auto first = std::make_shared<const OutgoingMessage>("<e>1</e>");
    const auto second = std::make_shared<const OutgoingMessage>("<e>2</e>");
    // Queued when the listener is bound: they wait for the opening, in their order.
    server.queueAtBinding([&](MessageSender& sender) {
        sender.send("own a");
        sender.sendShared(first);
        sender.send("own b");
        sender.sendShared(second);
    });
    Client client(server.port);
    openAs(Kind::Rfc6455, client, server.port);
    ASSERT_TRUE(server.journal.waitFor("open"));
    auto listener = server.listener();
    listener->sendShared(second);
    listener->send("own c");
    listener->sendShared(first);
    listener->sendShared(std::make_shared<const OutgoingMessage>(""));  // skipped, as an empty text is
    listener->send("own d");
    for (const std::string expected :
         {"own a", "<e>1</e>", "own b", "<e>2</e>", "<e>2</e>", "own c", "<e>1</e>", "own d"}) {
        const auto frame = client.readFrame();
        ASSERT_TRUE(frame) << expected;
        EXPECT_EQ(frame->opcode(), OpText);
        EXPECT_EQ(frame->payload, expected);
    }
}

TEST(SharedMessage, ASharedFrameCountsTowardTheBacklogBoundAndEndsAReaderThatDoesNotKeepUp) {
    harness::Server server(0, 0);
    ASSERT_TRUE(server.started());
    Client client(server.port);
    openAs(Kind::Rfc6455, client, server.port);
    ASSERT_TRUE(server.journal.waitFor("open"));
    const auto big = std::make_shared<const OutgoingMessage>(std::string(64 * 1024, 'b'));
    auto listener = server.listener();
    // Just under the bound at once, to a reader that keeps up: everything arrives, nothing ends.
    const int under = static_cast<int>(Socket::kMaxBacklogBytes / (big->text().size() + 10)) - 1;
    for (int i = 0; i < under; ++i) listener->sendShared(big);
    for (int i = 0; i < under; ++i) {
        const auto frame = client.readFrame();
        ASSERT_TRUE(frame) << i;
        ASSERT_EQ(frame->payload.size(), big->text().size()) << i;
    }
    // Then 12.5 MiB of it for a peer that reads nothing: past the bound and what the kernel's buffers
    // take, so the connection ends with the close that says why after what had begun to leave.
    for (int i = 0; i < 200; ++i) listener->sendShared(big);
    EXPECT_TRUE(server.journal.waitFor("close"));
    std::optional<testsupport::Client::Frame> frame;
    int texts = 0;
    while ((frame = client.readFrame()) && frame->opcode() == OpText) {
        EXPECT_EQ(frame->payload.size(), big->text().size());
        ++texts;
    }
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->opcode(), OpClose);
    EXPECT_EQ(frame->payload.substr(0, 2), std::string("\x03\xF0", 2));
    EXPECT_LT(texts, 200);
    EXPECT_EQ(server.journal.entries().back(), "close");
}

// A reader that takes little at a time: a 4 KiB receive buffer and small segments (which keep the
// server's send buffer small too), so that most of a large frame waits in the server. Upgraded as RFC
// 6455; -1 when that failed.
int slowReader(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int receiveBuffer = 4096;
    const int segment = 536;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    loopback::setReceiveTimeout(fd, 3000);
    std::string head;
    char c;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        !loopback::sendAll(
            fd, testsupport::upgradeRequest("/probe.ws", "http://127.0.0.1:" + std::to_string(port)))) {
        ::close(fd);
        return -1;
    }
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
    if (head.rfind("HTTP/1.1 101 ", 0) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Output of a connection leaves in the order it was queued, also when a message comes alone while the
// socket has room again but the rest of an earlier frame still waits: it is not written before that rest.
TEST(SharedMessage, ALoneMessageLeavesAfterTheRestOfAFrameTheSocketHadNotTaken) {
    harness::Server server(0, 0);
    ASSERT_TRUE(server.started());
    const int fd = slowReader(server.port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(server.journal.waitFor("open"));
    auto listener = server.listener();
    const std::string large(512 * 1024, 'L');
    std::string expected = rfc6455Text(large);
    listener->sendShared(std::make_shared<const OutgoingMessage>(large));
    std::this_thread::sleep_for(100ms);
    // While the reader takes the large frame a little at a time, small messages come one by one.
    std::string received;
    char buffer[2048];
    for (int i = 0; i < 100; ++i) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        ASSERT_GT(n, 0) << "after " << received.size() << " bytes";
        received.append(buffer, static_cast<size_t>(n));
        const std::string small = "small " + std::to_string(i);
        expected += rfc6455Text(small);
        listener->send(small);
        std::this_thread::sleep_for(2ms);
    }
    while (received.size() < expected.size()) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        ASSERT_GT(n, 0) << "after " << received.size() << " of " << expected.size() << " bytes";
        received.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    // The large frame whole, then every small one in its turn.
    const size_t same = static_cast<size_t>(
        std::mismatch(expected.begin(), expected.end(), received.begin()).first - expected.begin());
    EXPECT_EQ(same, expected.size()) << "the large frame is " << rfc6455Text(large).size()
                                     << " bytes; from the first byte that differs: "
                                     << received.substr(same, 24);
}

TEST(SharedMessage, SocketsOnEveryLoopGetEveryMessageOfSeveralSendingThreadsInTheirOrder) {
    harness::Server server(0, 0);
    ASSERT_TRUE(server.started());
    // Past what one loop takes before the next starts, so that every loop serves some, and each is put
    // on its loop's list from several threads at once.
    constexpr size_t kSockets = 3 * 64 + 8;
    constexpr int kThreads = 4;
    constexpr int kEach = 25;
    std::vector<std::unique_ptr<Client>> clients;
    std::vector<std::shared_ptr<harness::ProbeListener>> listeners;
    for (size_t i = 0; i < kSockets; ++i) {
        clients.push_back(std::make_unique<Client>(server.port));
        openAs(Kind::Rfc6455, *clients.back(), server.port);
        listeners.push_back(server.listener(i));
        ASSERT_TRUE(listeners.back()) << i;
    }
    ASSERT_TRUE(server.journal.waitFor("open", kSockets));
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&, t] {
            for (int k = 0; k < kEach; ++k) {
                const auto message =
                    std::make_shared<const OutgoingMessage>(std::to_string(t) + ":" + std::to_string(k));
                for (const auto& listener : listeners) listener->sendShared(message);
            }
        });
    }
    for (auto& sender : senders) sender.join();
    for (size_t i = 0; i < kSockets; ++i) {
        std::vector<int> next(kThreads, 0);
        for (int n = 0; n < kThreads * kEach; ++n) {
            const auto frame = clients[i]->readFrame();
            ASSERT_TRUE(frame) << "socket " << i << ", frame " << n;
            const size_t colon = frame->payload.find(':');
            ASSERT_NE(colon, std::string::npos) << frame->payload;
            const int t = std::stoi(frame->payload.substr(0, colon));
            ASSERT_GE(t, 0);
            ASSERT_LT(t, kThreads);
            EXPECT_EQ(frame->payload.substr(colon + 1), std::to_string(next[t]++)) << "socket " << i;
        }
    }
}

TEST(SharedMessage, ThreadsFramingOneMessageAtOnceAllGetTheSameBytes) {
    const std::string json = Xml2Json().convert(kEvent);
    const struct {
        WebSocketProtocol::Kind kind;
        bool toJson;
        std::string expected;
    } cases[] = {
        {WebSocketProtocol::Kind::Rfc6455, true, rfc6455Text(json)},
        {WebSocketProtocol::Kind::Rfc6455, false, rfc6455Text(kEvent)},
        {WebSocketProtocol::Kind::Draft76, true, draftText(json)},
        {WebSocketProtocol::Kind::Draft75, false, draftText(kEvent)},
    };
    for (const auto& one : cases) {
        const OutgoingMessage message(kEvent);
        std::vector<std::string> seen(8);
        std::vector<std::thread> threads;
        for (size_t t = 0; t < seen.size(); ++t)
            threads.emplace_back([&, t] { seen[t] = message.frame(one.kind, one.toJson); });
        for (auto& thread : threads) thread.join();
        for (const std::string& bytes : seen) EXPECT_EQ(bytes, one.expected);
    }
}

}  // namespace
