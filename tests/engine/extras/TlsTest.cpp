// TLS through the libraries loaded at run time: a certificate made by the openssl program for the test,
// "s" ports answered to curl (which checks the certificate), every start-up failure with its log line,
// a client that does not speak TLS, and a kept TLS connection that waits for its next request without a
// worker.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "engine/engine.h"
#include "tests/engine/EngineTestSupport.h"
#include "tests/engine/extras/ExtrasTestSupport.h"

using namespace enginetest;
using namespace extrastest;

namespace {

// Standard output of a command line.
std::string capture(const std::string& commandLine) {
    std::string out;
    FILE* pipe = popen(commandLine.c_str(), "r");
    // A command that could not be started looks the same as one that printed nothing.
    if (pipe == nullptr) return out;
    std::array<char, 4096> buf;
    // Reads the descriptor directly, not through stdio, so that errno tells an interrupted call
    // from a real end.
    for (;;) {
        // The end of another child may interrupt the read (SIGCHLD); that is not the end of the output.
        const ssize_t n = read(fileno(pipe), buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        // Zero is the end of the output; any other error also stops the loop and keeps what has
        // been read so far.
        if (n <= 0) break;
        out.append(buf.data(), static_cast<size_t>(n));
    }
    // Waits for the command to finish. Its exit status is dropped, so callers judge by the output
    // alone.
    pclose(pipe);
    return out;
}

// A blocking TLS client of the test's own, for a connection kept across requests (curl opens one per
// run). Its reads give up after five seconds. The certificate is not checked: curl's tests do that.
class TlsClient {
  public:
    explicit TlsClient(int port) : fd_(connectTo(port)) {
        if (fd_ < 0 || context_ == nullptr) return;
        const timeval limit{5, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        ssl_ = SSL_new(context_);
        connected_ = ssl_ != nullptr && SSL_set_fd(ssl_, fd_) == 1 && SSL_connect(ssl_) == 1;
    }
    ~TlsClient() {
        if (ssl_ != nullptr) SSL_free(ssl_);
        SSL_CTX_free(context_);
        if (fd_ >= 0) close(fd_);
    }
    TlsClient(const TlsClient&) = delete;
    TlsClient& operator=(const TlsClient&) = delete;

    bool connected() const { return connected_; }
    bool send(const std::string& bytes) {
        return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) ==
               static_cast<int>(bytes.size());
    }
    // One reply with a Content-Length, head and body; what came until the read gave up otherwise.
    std::string reply() {
        std::string got;
        char piece[4096];
        for (;;) {
            const size_t head_end = got.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                const size_t at = got.find("Content-Length: ");
                const size_t length = at < head_end ? std::stoul(got.substr(at + 16)) : 0;
                if (got.size() >= head_end + 4 + length) return got;
            }
            const int n = SSL_read(ssl_, piece, sizeof(piece));
            if (n <= 0) return got;
            got.append(piece, static_cast<size_t>(n));
        }
    }

  private:
    int fd_;
    SSL_CTX* context_ = SSL_CTX_new(TLS_client_method());
    SSL* ssl_ = nullptr;
    bool connected_ = false;
};

class TlsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setHandler(nullptr);
        clearLog();
        // A fatal failure in SetUp keeps the test body from running, so no test starts without its
        // certificate. The certificate is self-signed, which lets the clients use cert.pem as
        // their authority.
        ASSERT_EQ(
            runCommand("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                       "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
                       keys_.path() + "/key.pem -out " + keys_.path() + "/cert.pem 2>/dev/null"),
            0);
        // ssl_certificate names one file, which has to hold the certificate and its private key.
        ASSERT_EQ(runCommand("cat " + keys_.path() + "/cert.pem " + keys_.path() + "/key.pem > " + both()),
                  0);
        root_.write("file.txt", "served over TLS");
    }
    void TearDown() override { setHandler(nullptr); }

    std::string both() const { return keys_.path() + "/both.pem"; }
    std::string cert() const { return keys_.path() + "/cert.pem"; }

    Options options() const {
        return {{"num_threads", "2"},
                {"document_root", root_.path()},
                {"listening_ports", "127.0.0.1:0s"},
                {"ssl_certificate", both()}};
    }

    std::string curl(int port, const std::string& path) const {
        // With -S and 2>&1 an error message lands in the returned text, so a failed comparison
        // shows why curl gave up. The address matches the certificate's alternative name, so the
        // check can succeed.
        return capture("curl -s -S --max-time 10 --cacert " + cert() +
                       " https://127.0.0.1:" + std::to_string(port) + path + " 2>&1");
    }

    TempDir keys_;
    TempDir root_;
};

TEST_F(TlsTest, FilesAndHandlerRepliesGoThroughTheStream) {
    // Written on a worker thread and read by the test, hence atomic. -1 means that the handler was
    // never reached. It is declared before the engine so that it is destroyed after it, as the
    // handler holds a reference.
    std::atomic<int> tlsSeen{-1};
    setHandler([&](int32_t event, client_connection* conn, request_details* request) -> void* {
        // The event is tested first, because request is null for some events and must not be read
        // then.
        if (event != EVENT_NEW_REQUEST || std::string(request->uri) != "/hello") return nullptr;
        tlsSeen = request->is_tls;
        conn_printf(conn, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
        return handled();
    });
    Engine engine(options(), false);
    ASSERT_NE(engine.context(), nullptr);
    EXPECT_EQ(curl(engine.port(), "/file.txt"), "served over TLS");
    EXPECT_EQ(curl(engine.port(), "/hello"), "hello");
    EXPECT_EQ(tlsSeen, 1);
}

TEST_F(TlsTest, CgiProgramsSeeTheConnectionIsTls) {
    // The doubled backslashes leave \r\n for the shell's printf to turn into line ends. Without
    // the variable the body would be just "HTTPS=".
    root_.write("https.cgi",
                "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\necho \"HTTPS=$HTTPS\"\n");
    Engine engine(options(), false);
    ASSERT_NE(engine.context(), nullptr);
    EXPECT_EQ(curl(engine.port(), "/https.cgi"), "HTTPS=on\n");
}

TEST_F(TlsTest, TlsSetupEventSeesTheServerContext) {
    void* seen = nullptr;
    // Set before the engine is made, since the event comes during start-up. In it the conn
    // argument carries the TLS context, not a connection, so it is only stored as a plain pointer.
    setHandler([&](int32_t event, client_connection* conn, request_details* request) -> void* {
        if (event == EVENT_TLS_SETUP && request == nullptr) seen = conn;
        return nullptr;
    });
    Engine engine(options(), false);
    ASSERT_NE(engine.context(), nullptr);
    EXPECT_NE(seen, nullptr);
}

TEST_F(TlsTest, ChainFileIsLoaded) {
    Options opts = options();
    // The certificate stands in as its own chain: this shows that the file loads and that clients
    // can still connect.
    opts.emplace_back("ssl_chain_file", cert());
    Engine engine(opts, false);
    ASSERT_NE(engine.context(), nullptr);
    EXPECT_EQ(curl(engine.port(), "/file.txt"), "served over TLS");
}

TEST_F(TlsTest, StartFailsOnEveryUnusableCertificateWithItsLogLine) {
    keys_.write("junk.pem", "this is not a certificate\n");
    struct Row {
        std::string certificate;
        std::string chain;
        std::string logged;
    } rows[] = {
        {keys_.path() + "/missing.pem", "", "set_ssl_option: cannot open " + keys_.path() + "/missing.pem: "},
        {keys_.path() + "/junk.pem", "", "set_ssl_option: cannot open " + keys_.path() + "/junk.pem: "},
        // A certificate without its key.
        {cert(), "", "set_ssl_option: cannot open " + cert() + ": "},
        {both(), keys_.path() + "/missing-chain.pem",
         "set_ssl_option: cannot open " + keys_.path() + "/missing-chain.pem: "},
    };
    for (const Row& row : rows) {
        // Otherwise a line logged for an earlier row could satisfy the check of a later one.
        clearLog();
        Options opts = {{"listening_ports", "127.0.0.1:0s"}, {"ssl_certificate", row.certificate}};
        // An empty chain means that the option is left out. In the last row the certificate is
        // usable, so only the chain can make the start fail.
        if (!row.chain.empty()) opts.emplace_back("ssl_chain_file", row.chain);
        EXPECT_EQ(startRaw(opts), nullptr) << row.certificate;
        EXPECT_TRUE(logContains(row.logged)) << row.logged;
    }
}

TEST_F(TlsTest, PlainClientOnTheTlsPortIsNotServedAndTheNextTlsClientIs) {
    Engine engine(options(), false);
    ASSERT_NE(engine.context(), nullptr);
    // What comes back is not fixed, since a TLS server may answer with an alert; it just must not
    // be the file or an HTTP reply.
    const std::string reply = roundTrip(engine.port(), "GET /file.txt HTTP/1.1\r\n\r\n");
    EXPECT_EQ(reply.find("served over TLS"), std::string::npos);
    EXPECT_EQ(reply.find("HTTP/1.1"), std::string::npos);
    // Shows that the failed handshake did not cost the engine its ability to serve.
    EXPECT_EQ(curl(engine.port(), "/file.txt"), "served over TLS");
}

TEST_F(TlsTest, ClientThatNeverCompletesTheHandshakeDoesNotHoldTheStop) {
    Engine engine(options(), false);
    ASSERT_NE(engine.context(), nullptr);
    // Two stages of a stalled handshake: this client sends nothing at all, the other stops after
    // the record header.
    const int silent = connectTo(engine.port());
    ASSERT_GE(silent, 0);
    const int halfway = connectTo(engine.port());
    // The length is given because the data contains a zero byte, at which a plain literal would
    // end after 3 bytes. The last two bytes announce 16 more that never come.
    ASSERT_TRUE(sendAll(halfway, std::string("\x16\x03\x01\x00\x10", 5)));  // a record header, then nothing
    // The workers are waiting in the handshakes; stopping must still end them.
    engine.stop();
    char byte;
    // Zero is an orderly close and a negative result a reset; both show that the engine let go of
    // the connection.
    EXPECT_LE(recv(silent, &byte, 1, 0), 0);
    close(silent);
    close(halfway);
}

// With one worker: a kept TLS connection between its requests waits in the connection thread's set like
// a plain one, so another client is served meanwhile, and its next request, its head in two pieces, is
// served on it.
TEST_F(TlsTest, AKeptConnectionWaitingForItsNextRequestHoldsNoWorker) {
    Options opts = options();
    for (auto& [name, value] : opts) {
        if (name == "num_threads") value = "1";
    }
    opts.emplace_back("enable_keep_alive", "yes");
    Engine engine(opts, false);
    ASSERT_NE(engine.context(), nullptr);
    TlsClient kept(engine.port());
    ASSERT_TRUE(kept.connected());
    const std::string request = "GET /file.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_TRUE(kept.send(request));
    EXPECT_EQ(bodyOf(kept.reply()), "served over TLS");

    EXPECT_EQ(curl(engine.port(), "/file.txt"), "served over TLS");

    ASSERT_TRUE(kept.send(request.substr(0, 20)));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(kept.send(request.substr(20)));
    EXPECT_EQ(bodyOf(kept.reply()), "served over TLS");
}

TEST_F(TlsTest, OpensslClientReadsTheReply) {
    Engine engine(options(), false);
    ASSERT_NE(engine.context(), nullptr);
    // -quiet keeps session details out of the output and makes the client wait for the reply after
    // its input has ended. -verify_return_error turns a failed certificate check into a failed
    // connection, and timeout limits a hang to 10 seconds.
    const std::string out = capture(
        "printf 'GET /file.txt HTTP/1.0\\r\\n\\r\\n' | timeout 10 openssl s_client -quiet "
        "-verify_return_error "
        "-CAfile " +
        cert() + " -connect 127.0.0.1:" + std::to_string(engine.port()) + " 2>/dev/null");
    // rfind with position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << out;
    EXPECT_EQ(bodyOf(out), "served over TLS");
}

}  // namespace
