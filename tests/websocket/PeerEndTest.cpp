// Reading a client's bytes in chunks: conn_poll_bytes on a real loopback connection (bytes that came with
// the head first, no wait at time-out 0, end of stream told apart from silence), and the Socket over the
// real engine noticing a peer that drops its TCP end without a close frame, and taking large and
// back-to-back RFC 6455 frames whole. The request handler is the one SocketTest.cpp defines.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "engine/connection_poll.h"
#include "engine/context.h"
#include "tests/support/ClientFrames.h"
#include "tests/websocket/EngineHarness.h"
#include "websocket/FrameCodec.h"

namespace {

using namespace std::chrono_literals;
using testframes::clientFrame;
using testsupport::Client;

// A connected TCP pair on 127.0.0.1: `server` is the end a client_connection serves, `peer` the client.
struct TcpPair {
    TcpPair() { loopback::connectedPair(peer, server); }
    ~TcpPair() {
        if (peer >= 0) ::close(peer);
        if (server >= 0) ::close(server);
    }
    void peerSend(const std::string& bytes) const {
        ASSERT_EQ(::send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    int peer = -1;
    int server = -1;
};

// A client_connection over the server end whose buffer holds a request head and `extra` bytes after it,
// as the engine leaves it when it hands a request over.
class PolledConnection {
  public:
    PolledConnection(int sock, const std::string& extra) {
        const std::string head = "GET /probe.ws HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        buffer_ = head + extra;
        connection_.buf = buffer_.data();
        connection_.buf_size = static_cast<int32_t>(buffer_.size());
        connection_.request_len = static_cast<int32_t>(head.size());
        connection_.data_len = static_cast<int32_t>(buffer_.size());
        connection_.content_len = -1;
        stream_open_plain(&connection_.stream, sock);
    }
    client_connection* get() { return &connection_; }

    // What one call returns: the count, and the bytes when there are any.
    std::pair<int, std::string> poll(size_t length, int timeoutMs) {
        std::string out(length, '\0');
        const int n = static_cast<int>(conn_poll_bytes(&connection_, out.data(), length, timeoutMs));
        out.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return {n, out};
    }

  private:
    std::string buffer_;
    client_connection connection_{};
};

TEST(ConnPollBytes, BytesThatCameWithTheHeadComeFirstAndAloneThenTheSocket) {
    TcpPair pair;
    PolledConnection conn(pair.server, "abcde");
    pair.peerSend("XYZ");
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(conn.poll(3, 0), std::make_pair(3, std::string("abc")));
    // The rest of the buffer, not topped up from the socket in the same call.
    EXPECT_EQ(conn.poll(100, 0), std::make_pair(2, std::string("de")));
    EXPECT_EQ(conn.poll(100, 1000), std::make_pair(3, std::string("XYZ")));
    EXPECT_EQ(conn.poll(100, 0).first, STREAM_WAIT);
    EXPECT_EQ(conn.get()->consumed_content, 8);
    // The socket stays non-blocking, as after conn_poll_byte.
    EXPECT_NE(fcntl(pair.server, F_GETFL, 0) & O_NONBLOCK, 0);
}

TEST(ConnPollBytes, SilenceSaysWaitAndAWaitTakesWhatArrivesDuringIt) {
    TcpPair pair;
    PolledConnection conn(pair.server, "");
    EXPECT_EQ(conn.poll(16, 0).first, STREAM_WAIT);
    EXPECT_EQ(conn.poll(16, 50).first, STREAM_WAIT);
    EXPECT_EQ(conn.poll(0, 0).first, STREAM_WAIT);
    std::thread late([&] {
        std::this_thread::sleep_for(100ms);
        pair.peerSend("late");
    });
    // Generous: only a wait that ignores the arriving bytes would use it up.
    const auto got = conn.poll(16, 10000);
    late.join();
    EXPECT_EQ(got, std::make_pair(4, std::string("late")));
}

// The client's end is told as the end; a reset or a socket already closed as a failure.
TEST(ConnPollBytes, EveryWayTheStreamEndsIsToldAfterTheLastBytes) {
    enum class End { PeerShutsItsSide, PeerCloses, PeerResets, ServerClosesTheSocket };
    for (End end : {End::PeerShutsItsSide, End::PeerCloses, End::PeerResets, End::ServerClosesTheSocket}) {
        TcpPair pair;
        PolledConnection conn(pair.server, "h");
        pair.peerSend("tail");
        std::this_thread::sleep_for(20ms);
        switch (end) {
            case End::PeerShutsItsSide:
                ::shutdown(pair.peer, SHUT_WR);
                break;
            case End::PeerCloses:
                ::close(pair.peer);
                pair.peer = -1;
                break;
            case End::PeerResets: {
                linger option{1, 0};
                ::setsockopt(pair.peer, SOL_SOCKET, SO_LINGER, &option, sizeof option);
                ::close(pair.peer);
                pair.peer = -1;
                break;
            }
            case End::ServerClosesTheSocket:
                EXPECT_EQ(conn_close_socket(conn.get()), 0);
                pair.server = -1;
                break;
        }
        std::this_thread::sleep_for(20ms);
        const int which = static_cast<int>(end);
        // The bytes that came with the head are still handed out; a reset may discard the socket's.
        EXPECT_EQ(conn.poll(16, 0), std::make_pair(1, std::string("h"))) << which;
        if (end == End::PeerShutsItsSide || end == End::PeerCloses) {
            EXPECT_EQ(conn.poll(16, 0), std::make_pair(4, std::string("tail"))) << which;
        }
        std::pair<int, std::string> last = conn.poll(16, 1000);
        if (end == End::PeerResets && last.first > 0) last = conn.poll(16, 1000);
        const int told = end == End::PeerShutsItsSide || end == End::PeerCloses ? STREAM_END : STREAM_FAILED;
        EXPECT_EQ(last.first, told) << which;
        // Once the reset is told, the socket reads as ended.
        const int after = conn.poll(16, 0).first;
        if (end == End::PeerResets) {
            EXPECT_TRUE(after == STREAM_END || after == STREAM_FAILED) << which;
        } else {
            EXPECT_EQ(after, told) << which;
        }
    }
}

TEST(ConnPollBytes, NoConnectionIsAnError) {
    char byte = 0;
    EXPECT_EQ(conn_poll_bytes(nullptr, &byte, 1, 0), STREAM_FAILED);
}

// True when the probe listener is held by nobody but the factory and `listener` itself: its Socket's run
// has let go of it.
bool waitReleased(const std::shared_ptr<harness::ProbeListener>& listener, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (listener.use_count() > 2 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    return listener.use_count() == 2;
}

std::string draftRequest(const std::string& keys, const std::string& body) {
    return "GET /probe.ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n" +
           keys + "Origin: http://127.0.0.1\r\n\r\n" + body;
}

const std::string kDraft76Keys =
    "Sec-WebSocket-Key1: 18x 6]8vM;54 *(5:  {   U1]8  z [  8\r\n"
    "Sec-WebSocket-Key2: 1_ tx7X d  <  nw  334J702) 7]o}` 0\r\n";

// The bound only a hang exceeds: before, a dropped peer was seen at the next failed write, seconds later.
constexpr auto kPeerEndBound = 1000ms;

TEST(PeerEnd, Rfc6455ClientThatDropsTcpWithoutACloseFrameEndsTheConnection) {
    struct Case {
        const char* name;
        std::string lastBytes;      // sent just before the client closes
        std::string messageBefore;  // what the listener gets from them first, if anything
    } cases[] = {
        {"idle", "", ""},
        {"half a frame", clientFrame(true, OpText, "cut short").substr(0, 7), ""},
        {"a whole frame", clientFrame(true, OpText, "last words"), "message:last words"},
    };
    for (const Case& c : cases) {
        harness::Server server(0, 0);
        ASSERT_TRUE(server.started());
        Client client(server.port);
        ASSERT_TRUE(client.send(testsupport::upgradeRequest("/probe.ws")));
        ASSERT_EQ(client.readHead().substr(0, 34), "HTTP/1.1 101 Switching Protocols\r\n") << c.name;
        ASSERT_TRUE(server.journal.waitFor("open")) << c.name;
        auto listener = server.listener();
        if (!c.lastBytes.empty()) {
            ASSERT_TRUE(client.send(c.lastBytes));
        }
        client.close();
        EXPECT_TRUE(server.journal.waitFor("close", 1, kPeerEndBound)) << c.name;
        EXPECT_TRUE(waitReleased(listener, kPeerEndBound)) << c.name;
        std::vector<std::string> expected{"open"};
        if (!c.messageBefore.empty()) expected.push_back(c.messageBefore);
        expected.push_back("close");
        EXPECT_EQ(server.journal.entries(), expected) << c.name;
    }
}

TEST(PeerEnd, DraftClientThatDropsTcpEndsTheConnection) {
    struct Case {
        const char* name;
        std::string request;
        size_t replyLength;  // bytes of the handshake reply after its head
        std::string lastBytes;
        std::string messageBefore;
    } cases[] = {
        {"draft 76, idle", draftRequest(kDraft76Keys, "Tm[K T2u"), 16, "", ""},
        {"draft 75, idle", draftRequest("", ""), 0, "", ""},
        // A pass without a byte ends an incoming text; the end of stream is such a pass.
        {"draft 76, text without its end", draftRequest(kDraft76Keys, "Tm[K T2u"), 16,
         std::string("\x00"
                     "ab",
                     3),
         "message:ab"},
        {"draft 75, whole text", draftRequest("", ""), 0,
         std::string("\x00"
                     "cd\xFF",
                     4),
         "message:cd"},
    };
    for (const Case& c : cases) {
        // The draft handshakes need an Origin for their location; whose it is does not matter here.
        harness::Server server(0, 0, false);
        ASSERT_TRUE(server.started());
        Client client(server.port);
        ASSERT_TRUE(client.send(c.request));
        ASSERT_EQ(client.readHead().substr(0, 44), "HTTP/1.1 101 Web Socket Protocol Handshake\r\n")
            << c.name;
        ASSERT_EQ(client.readExactly(c.replyLength).size(), c.replyLength) << c.name;
        ASSERT_TRUE(server.journal.waitFor("open")) << c.name;
        auto listener = server.listener();
        if (!c.lastBytes.empty()) {
            ASSERT_TRUE(client.send(c.lastBytes));
        }
        // The bytes must be taken while the connection is open; one pass is enough.
        std::this_thread::sleep_for(100ms);
        client.close();
        EXPECT_TRUE(server.journal.waitFor("close", 1, kPeerEndBound)) << c.name;
        EXPECT_TRUE(waitReleased(listener, kPeerEndBound)) << c.name;
        // Key 3 belongs to the handshake: it never reads as text.
        std::vector<std::string> expected{"open"};
        if (!c.messageBefore.empty()) expected.push_back(c.messageBefore);
        expected.push_back("close");
        EXPECT_EQ(server.journal.entries(), expected) << c.name;
    }
}

class ChunkedFrames : public ::testing::Test {
  protected:
    void open(Client& client, const std::string& after = std::string()) {
        ASSERT_TRUE(client.send(testsupport::upgradeRequest("/probe.ws") + after));
        ASSERT_EQ(client.readHead().substr(0, 34), "HTTP/1.1 101 Switching Protocols\r\n");
        ASSERT_TRUE(server.journal.waitFor("open"));
    }
    harness::Server server{0, 0};
};

TEST_F(ChunkedFrames, AMaskedFrameOfOneMebibyteLessOneArrivesAsOneMessage) {
    Client client(server.port);
    open(client);
    // Every ASCII value at every mask offset, so that an unmasking slip anywhere shows (a text message
    // must be UTF-8: other bytes would fail it with 1007).
    std::string payload((1u << 20) - 1, '\0');
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((i * 7 + i / 251) & 0x7F);
    ASSERT_TRUE(client.send(clientFrame(true, OpText, payload) + clientFrame(true, OpText, "behind it")));
    ASSERT_TRUE(server.journal.waitFor("message:behind it", 1, 20000ms));
    const auto entries = server.journal.entries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_TRUE(entries[1] == "message:" + payload);
    EXPECT_EQ(entries[2], "message:behind it");
}

TEST_F(ChunkedFrames, FramesThatArriveTogetherAreEachHandledInOrder) {
    Client client(server.port);
    open(client);
    ASSERT_TRUE(client.send(clientFrame(true, OpText, "one") + clientFrame(true, OpPing, "p1") +
                            clientFrame(false, OpText, "tw") + clientFrame(true, OpContinuation, "o") +
                            clientFrame(true, OpText, "three") + clientFrame(true, OpPing, "p2")));
    for (const char* ping : {"p1", "p2"}) {
        const auto pong = client.readFrame();
        ASSERT_TRUE(pong) << ping;
        EXPECT_EQ(pong->opcode(), OpPong);
        EXPECT_EQ(pong->payload, ping);
    }
    ASSERT_TRUE(server.journal.waitFor("message:three"));
    EXPECT_EQ(server.journal.entries(),
              (std::vector<std::string>{"open", "message:one", "message:two", "message:three"}));
}

TEST_F(ChunkedFrames, AFrameSentWithTheUpgradeRequestIsRead) {
    Client client(server.port);
    open(client, clientFrame(true, OpText, "eager"));
    EXPECT_TRUE(server.journal.waitFor("message:eager"));
}

TEST_F(ChunkedFrames, ACloseFrameBehindTextIsAnsweredAfterTheText) {
    Client client(server.port);
    open(client);
    ASSERT_TRUE(client.send(clientFrame(true, OpText, "bye") + clientFrame(true, OpClose, "\x03\xE8")));
    const auto frame = client.readFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->opcode(), OpClose);
    EXPECT_EQ(frame->payload, std::string("\x03\xE8", 2));
    EXPECT_TRUE(client.closedByPeer());
    ASSERT_TRUE(server.journal.waitFor("close"));
    EXPECT_EQ(server.journal.entries(), (std::vector<std::string>{"open", "message:bye", "close"}));
}

}  // namespace
