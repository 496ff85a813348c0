// The Socket over real loopback connections served by the real engine: draft 76 / 75 and RFC 6455
// handshakes on the wire, frames both ways, the Origin guard, and every way a connection ends.
#include "websocket/Socket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "json/Xml2Json.h"
#include "tests/support/ClientFrames.h"
#include "tests/support/ThreadCount.h"
#include "tests/websocket/EngineHarness.h"
#include "websocket/FrameCodec.h"
#include "websocket/Handshake.h"
#include "websocket/WebSocketMessenger.h"

namespace {

using namespace std::chrono_literals;
using testframes::clientFrame;
using testsupport::Client;

const std::string kKey1 = "18x 6]8vM;54 *(5:  {   U1]8  z [  8";
const std::string kKey2 = "1_ tx7X d  <  nw  334J702) 7]o}` 0";

std::string draftRequest(const std::string& origin, const std::string& keys, const std::string& body) {
    return "GET /probe.ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n" +
           keys + (origin.empty() ? "" : "Origin: " + origin + "\r\n") + "\r\n" + body;
}

// The page origin of this server, the only one its upgrades accept while the check is on.
std::string ownOrigin(int port) {
    return "http://127.0.0.1:" + std::to_string(port);
}

std::string draft76Keys() {
    return "Sec-WebSocket-Key1: " + kKey1 + "\r\nSec-WebSocket-Key2: " + kKey2 + "\r\n";
}

class DraftSocket : public ::testing::Test {
  protected:
    harness::Server server{0, 0};
};

TEST_F(DraftSocket, Draft76HandshakeAndTextFramesOnTheWire) {
    ASSERT_TRUE(server.started());
    Client client(server.port);
    ASSERT_TRUE(client.send(
        draftRequest("http://127.0.0.1:" + std::to_string(server.port), draft76Keys(), "Tm[K T2u")));
    const std::string head =
        "HTTP/1.1 101 Web Socket Protocol Handshake\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Origin: http://127.0.0.1:" +
        std::to_string(server.port) +
        "\r\nSec-WebSocket-Location: ws://127.0.0.1:" + std::to_string(server.port) + "/probe.ws\r\n\r\n";
    EXPECT_EQ(client.readExactly(head.size() + 16), head + "fQJ,fN/4F4!~K~MH");
    ASSERT_TRUE(server.journal.waitFor("open"));
    auto listener = server.listener();
    EXPECT_EQ(listener->request().substr(0, 18), "GET /probe.ws HTTP");

    // An empty message is skipped; the others leave oldest first, unchanged with coding 0.
    listener->send("");
    listener->send("<a>1</a>");
    listener->send("<b/>");
    EXPECT_EQ(client.readExactly(10 + 6), std::string("\x00<a>1</a>\xFF\x00<b/>\xFF", 16));

    ASSERT_TRUE(
        client.send(std::string("\x00"
                                "ab"
                                "\xFF",
                                4)));
    EXPECT_TRUE(server.journal.waitFor("message:ab"));
    // A pass without a byte between a and b ends the text: two messages.
    ASSERT_TRUE(
        client.send(std::string("\x00"
                                "a",
                                2)));
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(client.send(std::string("b\xFF", 2)));
    EXPECT_TRUE(server.journal.waitFor("message:a"));
    EXPECT_TRUE(server.journal.waitFor("message:b"));

    // A peer that closed is found out by its end of stream, with nothing written to it (a zero-length
    // probe still succeeds on a half-closed socket).
    client.close();
    EXPECT_TRUE(server.journal.waitFor("close"));
    EXPECT_EQ(server.journal.entries().back(), "close");
}

TEST_F(DraftSocket, Draft75ReplyWithoutTheKeyPair) {
    Client client(server.port);
    const std::string origin = "http://127.0.0.1:" + std::to_string(server.port);
    ASSERT_TRUE(client.send(draftRequest(origin, "Sec-WebSocket-Key1: " + kKey1 + "\r\n", "")));
    EXPECT_EQ(client.readHead(),
              "HTTP/1.1 101 Web Socket Protocol Handshake\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
              "WebSocket-Origin: " +
                  origin + "\r\nWebSocket-Location: ws://127.0.0.1:" + std::to_string(server.port) +
                  "/probe.ws\r\n\r\n");
    EXPECT_TRUE(server.journal.waitFor("open"));
    // No response bytes follow the draft 75 head.
    server.listener()->send("x");
    EXPECT_EQ(client.readExactly(3), std::string("\x00x\xFF", 3));
}

TEST_F(DraftSocket, RefusedHandshakesGetNoReplyAndNeverOpen) {
    const std::string requests[] = {
        draftRequest("htt", "", ""),                  // no location
        draftRequest("", draft76Keys(), "Tm[K T2u"),  // no Origin at all
        draftRequest(ownOrigin(server.port), "Sec-WebSocket-Key1: 12\r\nSec-WebSocket-Key2: 3 4\r\n",
                     "12345678"),
    };
    for (size_t i = 0; i < std::size(requests); ++i) {
        Client client(server.port);
        ASSERT_TRUE(client.send(requests[i]));
        EXPECT_TRUE(client.closedByPeer()) << i;
        EXPECT_TRUE(server.journal.waitFor("error", i + 1)) << i;
    }
    for (const auto& entry : server.journal.entries()) EXPECT_EQ(entry, "error");
}

TEST_F(DraftSocket, TextLongerThanTheLimitEndsTheConnection) {
    Client client(server.port);
    ASSERT_TRUE(client.send(draftRequest(ownOrigin(server.port), "", "")));
    client.readHead();
    ASSERT_TRUE(server.journal.waitFor("open"));
    ASSERT_TRUE(client.send(std::string(1, '\x00') + std::string((1u << 20) + 1, 'z')));
    EXPECT_TRUE(client.closedByPeer(20000ms));
    EXPECT_TRUE(server.journal.waitFor("close"));
    for (const auto& entry : server.journal.entries())
        EXPECT_EQ(entry.rfind("message:", 0), std::string::npos);
}

TEST(JsonSocket, MessagesAreConvertedToJsonBeforeFraming) {
    harness::Server server(1, 0);
    ASSERT_TRUE(server.started());
    Client client(server.port);
    ASSERT_TRUE(client.send(draftRequest(ownOrigin(server.port), "", "")));
    client.readHead();
    ASSERT_TRUE(server.journal.waitFor("open"));
    const std::string xml = "<Event><Type>Control</Type></Event>";
    const std::string json = Xml2Json().convert(xml);
    ASSERT_FALSE(json.empty());
    ASSERT_NE(json, xml);
    server.listener()->send(xml);
    EXPECT_EQ(client.readExactly(json.size() + 2), std::string(1, '\x00') + json + "\xFF");
}

class Rfc6455Socket : public ::testing::Test {
  protected:
    void open(Client& client, const std::string& origin = "") {
        ASSERT_TRUE(client.send(testsupport::upgradeRequest("/probe.ws", origin)));
        ASSERT_EQ(client.readHead(),
                  "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
    }
    harness::Server server{0, 0};
};

TEST_F(Rfc6455Socket, FramesBothWaysPingAndClose) {
    ASSERT_TRUE(server.started());
    Client client(server.port);
    open(client, "http://127.0.0.1:" + std::to_string(server.port));
    ASSERT_TRUE(server.journal.waitFor("open"));

    server.listener()->send(std::string(300, 'x'));
    auto frame = client.readFrame();
    ASSERT_TRUE(frame);
    EXPECT_TRUE(frame->fin());
    EXPECT_FALSE(frame->masked);
    EXPECT_EQ(frame->opcode(), OpText);
    EXPECT_EQ(frame->payload, std::string(300, 'x'));

    ASSERT_TRUE(client.send(clientFrame(true, OpText, "hello")));
    EXPECT_TRUE(server.journal.waitFor("message:hello"));
    ASSERT_TRUE(client.send(clientFrame(false, OpText, "frag") + clientFrame(false, OpContinuation, "men") +
                            clientFrame(true, OpContinuation, "ted")));
    EXPECT_TRUE(server.journal.waitFor("message:fragmented"));

    ASSERT_TRUE(client.send(clientFrame(true, OpPing, "are you there")));
    frame = client.readFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->opcode(), OpPong);
    EXPECT_EQ(frame->payload, "are you there");

    ASSERT_TRUE(client.send(clientFrame(true, OpClose, std::string("\x03\xE8", 2))));
    frame = client.readFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->opcode(), OpClose);
    EXPECT_EQ(frame->payload, std::string("\x03\xE8", 2));
    EXPECT_TRUE(client.closedByPeer());
    EXPECT_TRUE(server.journal.waitFor("close"));
}

TEST_F(Rfc6455Socket, ClientStreamSplitAtEveryOffsetReadsTheSame) {
    Client client(server.port);
    open(client);
    ASSERT_TRUE(server.journal.waitFor("open"));
    const std::string stream = clientFrame(false, OpText, "He") + clientFrame(true, OpPing, "p") +
                               clientFrame(true, OpContinuation, "llo") + clientFrame(true, OpText, "x");
    for (size_t cut = 1; cut < stream.size(); ++cut) {
        ASSERT_TRUE(client.send(stream.substr(0, cut)));
        std::this_thread::sleep_for(15ms);
        ASSERT_TRUE(client.send(stream.substr(cut)));
        const auto pong = client.readFrame();
        ASSERT_TRUE(pong) << cut;
        EXPECT_EQ(pong->opcode(), OpPong) << cut;
        EXPECT_EQ(pong->payload, "p") << cut;
        EXPECT_TRUE(server.journal.waitFor("message:Hello", cut)) << cut;
        EXPECT_TRUE(server.journal.waitFor("message:x", cut)) << cut;
    }
}

TEST_F(Rfc6455Socket, OversizedFrameClosesWith1009) {
    Client client(server.port);
    open(client);
    ASSERT_TRUE(server.journal.waitFor("open"));
    ASSERT_TRUE(client.send(clientFrameHead(true, OpText, (1u << 20) + 1) + std::string(4096, 'a')));
    const auto frame = client.readFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->opcode(), OpClose);
    EXPECT_EQ(frame->payload, std::string("\x03\xF1", 2));
    EXPECT_TRUE(client.closedByPeer());
    EXPECT_TRUE(server.journal.waitFor("close"));
}

TEST_F(Rfc6455Socket, TextThatIsNotUtf8FailsTheConnectionWith1007) {
    for (const std::string& text :
         {std::string("caf\xC3"), std::string("\xED\xA0\x80"), std::string("\xFF")}) {
        harness::Server own(0, 0);
        Client client(own.port);
        ASSERT_TRUE(client.send(testsupport::upgradeRequest("/probe.ws")));
        client.readHead();
        ASSERT_TRUE(own.journal.waitFor("open"));
        ASSERT_TRUE(client.send(clientFrame(true, OpText, "fine") + clientFrame(true, OpText, text)));
        const auto frame = client.readFrame();
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->opcode(), OpClose);
        EXPECT_EQ(frame->payload, std::string("\x03\xEF", 2));
        EXPECT_TRUE(client.closedByPeer());
        ASSERT_TRUE(own.journal.waitFor("close"));
        // The text before it was taken; the bad one reached nobody.
        EXPECT_EQ(own.journal.entries(), (std::vector<std::string>{"open", "message:fine", "close"}));
    }
}

TEST_F(Rfc6455Socket, AFrameOfExactlyTheLimitIsRead) {
    Client client(server.port);
    open(client);
    ASSERT_TRUE(server.journal.waitFor("open"));
    ASSERT_TRUE(client.send(clientFrame(true, OpText, std::string(1u << 20, 'q'))));
    EXPECT_TRUE(server.journal.waitFor("message:" + std::string(1u << 20, 'q'), 1, 20000ms));
}

// The socket is non-blocking once polled: a frame larger than the send buffer goes out in several sends,
// and a client that reads late still gets it whole, with the next frame intact behind it. The frame is as
// large as the backlog bound lets it be, its head and the next frame included.
TEST_F(Rfc6455Socket, AFrameLargerThanTheSendBufferArrivesWhole) {
    Client client(server.port);
    open(client);
    ASSERT_TRUE(server.journal.waitFor("open"));
    std::string big(Socket::kMaxBacklogBytes - 64, 'b');
    for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
    server.listener()->send(big);
    server.listener()->send("next");
    std::this_thread::sleep_for(300ms);
    const auto first = client.readFrame(10000ms);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->payload == big);
    const auto second = client.readFrame();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->payload, "next");
}

TEST_F(Rfc6455Socket, ForeignOriginGets403WithoutHandshake) {
    Client foreign(server.port);
    ASSERT_TRUE(foreign.send(testsupport::upgradeRequest("/probe.ws", "http://evil.example")));
    EXPECT_EQ(foreign.readHead().substr(0, 24), "HTTP/1.1 403 Forbidden\r\n");
    EXPECT_TRUE(foreign.closedByPeer());
    EXPECT_TRUE(server.journal.waitFor("error"));

    // Without an Origin the request comes from a program, not a page: it is served.
    Client program(server.port);
    open(program);
    EXPECT_TRUE(server.journal.waitFor("open"));
}

// Both protocols, over the engine: only the page origin of this very server opens, 127.0.0.1 with the
// port the connection arrived on; a page of another local server (another port, another loopback address
// or name on the same port) is refused.
TEST(SocketOrigin, OnlyThisServersOwnOriginOpensInEveryProtocol) {
    harness::Server server(0, 0);
    ASSERT_TRUE(server.started());
    const std::string own = std::to_string(server.port);
    struct Row {
        std::string origin;
        bool opens;
    };
    const Row rows[] = {
        {"http://127.0.0.1:" + own, true},
        {"http://localhost:" + own, false},
        {"http://127.0.0.2:" + own, false},
        {"http://[::1]:" + own, false},
        {"http://127.0.0.1:" + std::to_string(server.port + 1), false},  // another port
        {"http://127.0.0.1", false},                                     // no port
        {"http://127.0.0.1:" + own + "x", false},                        // the port with trailing text
        {"http://127.0.0.1:" + own + "0", false},
        {"HTTP://127.0.0.1:" + own, false},  // uppercase scheme
        {"https://127.0.0.1:" + own, false},
    };
    size_t opened = 0;
    size_t refused = 0;
    for (const Row& row : rows) {
        const std::string requests[] = {testsupport::upgradeRequest("/probe.ws", row.origin),
                                        draftRequest(row.origin, draft76Keys(), "Tm[K T2u"),
                                        draftRequest(row.origin, "", "")};
        for (const std::string& request : requests) {
            Client client(server.port);
            ASSERT_TRUE(client.send(request));
            const std::string head = client.readHead();
            if (row.opens) {
                EXPECT_EQ(head.rfind("HTTP/1.1 101 ", 0), 0u) << row.origin << ": " << head;
                ASSERT_TRUE(server.journal.waitFor("open", ++opened)) << row.origin;
            } else {
                EXPECT_EQ(head.substr(0, 24), "HTTP/1.1 403 Forbidden\r\n") << row.origin;
                EXPECT_TRUE(client.closedByPeer()) << row.origin;
                ASSERT_TRUE(server.journal.waitFor("error", ++refused)) << row.origin;
            }
        }
    }
}

TEST(Rfc6455SocketOriginCheckOff, ForeignOriginIsServed) {
    harness::Server server(0, 0, false);
    Client client(server.port);
    ASSERT_TRUE(client.send(testsupport::upgradeRequest("/probe.ws", "http://evil.example")));
    EXPECT_EQ(client.readHead().substr(0, 34), "HTTP/1.1 101 Switching Protocols\r\n");
    EXPECT_TRUE(server.journal.waitFor("open"));
}

TEST_F(Rfc6455Socket, StopEndsOnlyItsOwnConnection) {
    Client first(server.port), second(server.port);
    open(first);
    ASSERT_TRUE(server.journal.waitFor("open"));
    open(second);
    ASSERT_TRUE(server.journal.waitFor("open", 2));
    server.listener(0)->socket()->stop();
    const auto frame = first.readFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->opcode(), OpClose);
    EXPECT_EQ(frame->payload, std::string("\x03\xE9", 2));
    EXPECT_TRUE(first.closedByPeer());
    EXPECT_TRUE(server.journal.waitFor("close"));

    server.listener(1)->send("still here");
    const auto other = second.readFrame();
    ASSERT_TRUE(other);
    EXPECT_EQ(other->payload, "still here");
}

TEST(SocketShutdown, HaltingTheMessengerEndsEveryConnection) {
    harness::Server server(0, 0);
    Client first(server.port), second(server.port);
    ASSERT_TRUE(first.send(testsupport::upgradeRequest("/probe.ws")));
    ASSERT_TRUE(second.send(draftRequest(ownOrigin(server.port), "", "")));
    first.readHead();
    second.readHead();
    ASSERT_TRUE(server.journal.waitFor("open", 2));
    WebSocketMessenger::getInstance().halt();
    EXPECT_TRUE(first.closedByPeer());
    EXPECT_TRUE(second.closedByPeer());
    EXPECT_TRUE(server.journal.waitFor("close", 2));
    WebSocketMessenger::getInstance().resume();
}

TEST(SocketTimeout, IdleConnectionClosesAtTheDeadline) {
    harness::Server server(0, 1);
    Client client(server.port);
    ASSERT_TRUE(client.send(draftRequest(ownOrigin(server.port), "", "")));
    client.readHead();
    ASSERT_TRUE(server.journal.waitFor("open"));
    EXPECT_TRUE(client.closedByPeer(5000ms));
    EXPECT_TRUE(server.journal.waitFor("close"));
}

TEST(SocketTimeout, NoTimeoutKeepsAnIdleConnectionOpen) {
    harness::Server server(0, 0);
    Client client(server.port);
    ASSERT_TRUE(client.send(draftRequest(ownOrigin(server.port), "", "")));
    client.readHead();
    ASSERT_TRUE(server.journal.waitFor("open"));
    EXPECT_FALSE(client.closedByPeer(2500ms));
    server.listener()->send("alive");
    EXPECT_EQ(client.readExactly(7), std::string("\x00"
                                                 "alive"
                                                 "\xFF",
                                                 7));
}

// The loop sends a periodic message by itself, from the opening on, converted and framed as any other,
// between the messages queued meanwhile; once the connection has ended nothing more is sent.
TEST(SocketPeriodic, ThePeriodicMessageIsSentEveryPeriodFromTheOpening) {
    harness::Server server(1, 0);
    server.sendEvery("<Event><Type>Control</Type></Event>", 150ms);
    Client client(server.port);
    // Before the request: the connection cannot open any earlier.
    const auto opened = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.send(testsupport::upgradeRequest("/probe.ws")));
    client.readHead();
    ASSERT_TRUE(server.journal.waitFor("open"));
    const std::string control = Xml2Json().convert("<Event><Type>Control</Type></Event>");
    // Nothing before the first period is over.
    EXPECT_EQ(client.readSome(1, 100ms), "");
    for (int i = 0; i < 3; ++i) {
        const auto frame = client.readFrame(2000ms);
        ASSERT_TRUE(frame) << i;
        EXPECT_EQ(frame->payload, control) << i;
        if (i == 0) server.listener()->send("<Event><Type>Between</Type></Event>");
        if (i == 0) {
            const auto between = client.readFrame(2000ms);
            ASSERT_TRUE(between);
            EXPECT_EQ(between->payload, Xml2Json().convert("<Event><Type>Between</Type></Event>"));
        }
    }
    // Three periods, not a burst: the third came no sooner than 450 ms after the opening.
    EXPECT_GE(std::chrono::steady_clock::now() - opened, 450ms);
    ASSERT_TRUE(client.send(clientFrame(true, OpClose, std::string("\x03\xE8", 2))));
    const auto reply = client.readFrame();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->opcode(), OpClose);
    EXPECT_TRUE(client.closedByPeer());
}

TEST(SocketPeerGone, ConnectionDeadRightAfterTheHandshakeOnlyErrs) {
    // The reset must land within the 10 ms pause after the handshake; a loaded machine may miss that
    // window, and then the run opens and closes instead, so a few attempts are made.
    bool seen = false;
    for (int attempt = 0; attempt < 5 && !seen; ++attempt) {
        harness::Server server(0, 0);
        Client client(server.port);
        ASSERT_TRUE(client.send(draftRequest(ownOrigin(server.port), "", "")));
        client.readSome(1);
        client.reset();
        ASSERT_TRUE(server.journal.waitFor("error") || server.journal.waitFor("close"));
        seen = server.journal.entries() == std::vector<std::string>{"error"};
    }
    EXPECT_TRUE(seen);
}

// Sends keep coming from another thread while the clients leave, some with a close of the stream and
// some with a reset: every connection ends once, the sends that come after its end go nowhere, and the
// loop, having let every connection go, ends its thread.
TEST(SocketPeerGone, SendsFromAnotherThreadWhileClientsLeaveEndEveryConnection) {
    constexpr size_t kClients = 20;
    harness::Server server(0, 0);
    ASSERT_TRUE(server.started());
    const size_t idle = threadcount::settledThreadCount();
    std::vector<std::unique_ptr<Client>> clients;
    std::vector<std::shared_ptr<Socket>> sockets;
    for (size_t i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<Client>(server.port));
        ASSERT_TRUE(clients.back()->send(testsupport::upgradeRequest("/probe.ws")));
        ASSERT_EQ(clients.back()->readHead().substr(0, 12), "HTTP/1.1 101") << i;
        ASSERT_TRUE(server.journal.waitFor("open", i + 1)) << i;
        sockets.push_back(server.listener(i)->socket());
        ASSERT_NE(sockets.back(), nullptr) << i;
    }
    std::atomic<bool> done{false};
    std::thread sender([&] {
        const auto until = std::chrono::steady_clock::now() + 10s;
        for (int round = 0; round < 100000 && !done.load() && std::chrono::steady_clock::now() < until;
             ++round) {
            for (const auto& socket : sockets) socket->send("tick");
        }
    });
    for (size_t i = 0; i < kClients; ++i) {
        if (i % 2 == 0) {
            clients[i]->close();
        } else {
            clients[i]->reset();
        }
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_TRUE(server.journal.waitFor("close", kClients, 10000ms));
    done = true;
    sender.join();
    EXPECT_EQ(server.journal.entries().size(), 2 * kClients);
    EXPECT_EQ(threadcount::waitForThreadCount(idle), idle);
}

}  // namespace
