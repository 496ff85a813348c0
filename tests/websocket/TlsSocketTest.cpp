// The Socket on a TLS port ("wss"): client frames are read through the TLS stream, whole frames that span
// many TLS records included, and a client that drops its TCP end without a close frame (and without the
// TLS close message) ends the connection at once, as does one gone before its bad frame is refused,
// without a signal escaping the engine; beneath the Socket, conn_poll_bytes on a TLS stream tells a
// partly arrived record from the end of the stream. The certificate is made by the openssl program in a
// fresh folder under /tmp; the client is OpenSSL's, checking nothing (the test trusts its own server).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/connection_poll.h"
#include "engine/context.h"
#include "engine/extras.h"
#include "tests/support/ClientFrames.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/websocket/EngineHarness.h"
#include "websocket/FrameCodec.h"

namespace {

using namespace std::chrono_literals;
using testframes::clientFrame;

// A write to a connection the other end has closed raises SIGPIPE, and by default that ends the whole
// binary: a client writing to a server that closed early must see its write fail and the test report
// it. The signals are counted instead, which also tells when the engine let one through.
std::atomic<int> sigpipes{0};
void countSigpipe(int) {
    sigpipes.fetch_add(1);
}
const bool sigpipeCounted = [] {
    struct sigaction action {};
    action.sa_handler = countSigpipe;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return sigaction(SIGPIPE, &action, nullptr) == 0;
}();

// A self-signed certificate and its key in one PEM file, in a folder removed afterwards.
class Certificate {
  public:
    Certificate() {
        const std::string key = folder_.file("key.pem"), cert = folder_.file("cert.pem");
        const std::string command =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
            "-subj /CN=127.0.0.1 -keyout " +
            key + " -out " + cert + " 2>/dev/null && cat " + cert + " " + key + " > " +
            folder_.file("both.pem");
        if (std::system(command.c_str()) == 0) path = folder_.file("both.pem");
    }
    std::string path;

  private:
    testsupport::TemporaryFolder folder_{"websocket-tls"};
};

// A blocking TLS client whose reads give up after three seconds.
class TlsClient {
  public:
    explicit TlsClient(int port) {
        context_ = SSL_CTX_new(TLS_client_method());
        fd_ = loopback::connectLoopback(port);
        if (context_ == nullptr || fd_ < 0) return;
        loopback::setReceiveTimeout(fd_, 3000);
        ssl_ = SSL_new(context_);
        SSL_set_fd(ssl_, fd_);
        connected_ = SSL_connect(ssl_) == 1;
    }
    ~TlsClient() {
        if (ssl_ != nullptr) SSL_free(ssl_);
        if (context_ != nullptr) SSL_CTX_free(context_);
        dropTcp();
    }
    bool connected() const { return connected_; }

    bool write(const std::string& bytes) {
        size_t sent = 0;
        while (sent < bytes.size()) {
            const int n = SSL_write(ssl_, bytes.data() + sent, static_cast<int>(bytes.size() - sent));
            if (n <= 0) return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }
    std::string readExactly(size_t count) {
        std::string out(count, '\0');
        size_t have = 0;
        while (have < count) {
            const int n = SSL_read(ssl_, out.data() + have, static_cast<int>(count - have));
            if (n <= 0) break;
            have += static_cast<size_t>(n);
        }
        out.resize(have);
        return out;
    }
    std::string readHead() {
        std::string head;
        while (head.size() < 8192 && head.find("\r\n\r\n") == std::string::npos) {
            const std::string byte = readExactly(1);
            if (byte.empty()) break;
            head += byte;
        }
        return head;
    }
    // Closes the TCP connection without sending the TLS close message.
    void dropTcp() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    SSL_CTX* context_ = nullptr;
    SSL* ssl_ = nullptr;
    int fd_ = -1;
    bool connected_ = false;
};

class TlsSocket : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(sigpipeCounted);
        ASSERT_FALSE(certificate.path.empty());
        server = std::make_unique<harness::Server>(0, 0, true, certificate.path);
        ASSERT_TRUE(server->started());
    }
    void open(TlsClient& client) {
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.write(testsupport::upgradeRequest("/probe.ws")));
        ASSERT_EQ(client.readHead().substr(0, 34), "HTTP/1.1 101 Switching Protocols\r\n");
        ASSERT_TRUE(server->journal.waitFor("open"));
    }
    Certificate certificate;
    std::unique_ptr<harness::Server> server;
};

TEST_F(TlsSocket, FramesOfEverySizeArriveWholeThroughTheStream) {
    TlsClient client(server->port);
    open(client);
    // The largest spans dozens of TLS records, which the reads meet partly arrived.
    std::string big((1u << 20) - 1, '\0');
    // ASCII, since a text message must be UTF-8.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 13 + i / 509) & 0x7F);
    ASSERT_TRUE(client.write(clientFrame(true, OpText, "small") + clientFrame(true, OpText, big) +
                             clientFrame(true, OpPing, "p")));
    const std::string pong = client.readExactly(3);
    EXPECT_EQ(pong, std::string("\x8A\x01p", 3));
    ASSERT_TRUE(server->journal.waitFor("message:small"));
    const auto entries = server->journal.entries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_TRUE(entries[2] == "message:" + big);
}

// TLS web sockets are served by the web socket loops like plain ones, not each on an engine worker: more
// of them than the engine has workers (8) open, stay open together and each has its ping answered and
// its events delivered.
TEST_F(TlsSocket, MoreSocketsThanWorkersAreEachServedByTheLoop) {
    std::vector<std::unique_ptr<TlsClient>> clients;
    for (int i = 0; i < 12; ++i) {
        clients.push_back(std::make_unique<TlsClient>(server->port));
        ASSERT_TRUE(clients.back()->connected()) << i;
        ASSERT_TRUE(clients.back()->write(testsupport::upgradeRequest("/probe.ws"))) << i;
        ASSERT_EQ(clients.back()->readHead().substr(0, 34), "HTTP/1.1 101 Switching Protocols\r\n") << i;
    }
    ASSERT_TRUE(server->journal.waitFor("open", clients.size()));
    for (size_t i = 0; i < clients.size(); ++i) {
        const std::string payload = "ping " + std::to_string(i);
        ASSERT_TRUE(clients[i]->write(clientFrame(true, OpPing, payload)));
        EXPECT_EQ(clients[i]->readExactly(2 + payload.size()),
                  std::string("\x8A") + static_cast<char>(payload.size()) + payload)
            << i;
        server->listener(i)->send("event " + std::to_string(i));
    }
    for (size_t i = 0; i < clients.size(); ++i) {
        const std::string payload = "event " + std::to_string(i);
        EXPECT_EQ(clients[i]->readExactly(2 + payload.size()),
                  std::string("\x81") + static_cast<char>(payload.size()) + payload)
            << i;
    }
}

TEST_F(TlsSocket, AClientThatDropsTcpWithoutClosingEndsTheConnection) {
    TlsClient client(server->port);
    open(client);
    ASSERT_TRUE(client.write(clientFrame(true, OpText, "last")));
    ASSERT_TRUE(server->journal.waitFor("message:last"));
    client.dropTcp();
    EXPECT_TRUE(server->journal.waitFor("close", 1, 1000ms));
    EXPECT_EQ(server->journal.entries(), (std::vector<std::string>{"open", "message:last", "close"}));
}

// A client that sends a frame the server must refuse and closes its TCP end at once: the server's close
// frame makes the client's side reset the connection, and the drain that follows reads the end of the
// stream, which the TLS library answers with an alert from within the read. That write fails, and its
// signal must stay inside the engine: the connection ends, the process goes on.
TEST_F(TlsSocket, AClientGoneBeforeItsBadFrameIsRefusedEndsTheConnectionWithoutASignal) {
    TlsClient client(server->port);
    open(client);
    const int before = sigpipes.load();
    ASSERT_TRUE(client.write("\x81\x02hi"));  // unmasked, which no client may send
    client.dropTcp();
    EXPECT_TRUE(server->journal.waitFor("close", 1, 2000ms));
    EXPECT_EQ(sigpipes.load(), before);
    EXPECT_EQ(server->journal.entries(), (std::vector<std::string>{"open", "close"}));
}

// conn_poll_bytes straight on a TLS connection the engine's own units set up, without a Socket above it:
// a record that has only partly arrived is "wait", the rest of it brings its bytes, and the end of the
// stream is told as such. The client's record is captured before it goes out so that the test can
// hand it over in pieces.
TEST(TlsConnPollBytes, APartlyArrivedRecordSaysWaitAndTheEndOfTheStreamIsTheEnd) {
    Certificate certificate;
    ASSERT_FALSE(certificate.path.empty());
    std::string certificatePath = certificate.path;
    server_context context;
    context.settings[OPT_SSL_CERTIFICATE] = certificatePath.data();
    ASSERT_EQ(set_ssl_option(&context), 1);

    int peer = -1, served = -1;
    ASSERT_TRUE(loopback::connectedPair(peer, served));

    client_connection connection{};
    connection.ctx = &context;
    connection.content_len = -1;
    stream_open_plain(&connection.stream, served);
    SSL_CTX* clientContext = SSL_CTX_new(TLS_client_method());
    SSL* client = SSL_new(clientContext);
    SSL_set_fd(client, peer);
    bool clientConnected = false;
    std::thread handshake([&] { clientConnected = SSL_connect(client) == 1; });
    const int attached = attach_tls(&connection);
    handshake.join();
    ASSERT_EQ(attached, 1);
    ASSERT_TRUE(clientConnected);

    char out[64];
    EXPECT_EQ(conn_poll_bytes(&connection, out, sizeof out, 0), STREAM_WAIT);

    BIO* captured = BIO_new(BIO_s_mem());
    SSL_set0_wbio(client, captured);  // the stream owns it from here on
    ASSERT_EQ(SSL_write(client, "whole", 5), 5);
    char* recordBytes = nullptr;
    const long recordLength = BIO_get_mem_data(captured, &recordBytes);
    ASSERT_GT(recordLength, 10);
    const std::string record(recordBytes, static_cast<size_t>(recordLength));

    // Part of the record's header, then all but its last byte: each time the socket is readable and the
    // library has to wait for more.
    size_t sent = 0;
    for (const size_t upTo : {size_t{3}, record.size() - 1}) {
        ASSERT_EQ(::send(peer, record.data() + sent, upTo - sent, MSG_NOSIGNAL),
                  static_cast<ssize_t>(upTo - sent));
        sent = upTo;
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(conn_poll_bytes(&connection, out, sizeof out, 0), STREAM_WAIT) << upTo;
        EXPECT_EQ(conn_poll_bytes(&connection, out, sizeof out, 50), STREAM_WAIT) << upTo;
    }
    ASSERT_EQ(::send(peer, record.data() + record.size() - 1, 1, MSG_NOSIGNAL), 1);
    ASSERT_EQ(conn_poll_bytes(&connection, out, sizeof out, 1000), 5);
    EXPECT_EQ(std::string(out, 5), "whole");

    // The client's end of its sending side, without the TLS close message.
    ::shutdown(peer, SHUT_WR);
    EXPECT_EQ(conn_poll_bytes(&connection, out, sizeof out, 1000), STREAM_END);
    const int64_t after = conn_poll_bytes(&connection, out, sizeof out, 0);
    EXPECT_TRUE(after == STREAM_END || after == STREAM_FAILED) << after;

    stream_abort(&connection.stream);
    free_ssl_context(context.ssl_ctx);
    SSL_free(client);
    SSL_CTX_free(clientContext);
    ::close(peer);
}

}  // namespace
