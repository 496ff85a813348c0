// The forwarding proxy of "p" ports, with local engines as the upstream servers: a GET and a POST
// forwarded in origin form with the client's headers, and a CONNECT whose TLS link to a TLS upstream
// (certificate checked) stays with the client connection for its later requests.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/extras/forward_proxy.h"
#include "tests/engine/EngineTestSupport.h"
#include "tests/engine/extras/ExtrasTestSupport.h"

using namespace enginetest;
using namespace extrastest;

namespace {

// Runs a proxy engine and an upstream engine in one process and compares what the upstream
// received with what the client sent. The upstream handler echoes method, path, headers, body and
// TLS flag in its reply, so one string comparison covers them all, and it records the same line
// with the client's port in the shared seen list. Because one handler serves both engines,
// routeByPort needs the upstream's port, which is known only once that engine has started. The
// target parser is checked separately with a table of addresses.
TEST(ProxyTarget, ReadsHostPortAndPath) {
    // The scheme may be upper case or missing, the port falls back to 80 when the address has
    // none, and an address that ends after the port gives an empty path, not "/". An address
    // without a host is refused.
    struct Row {
        const char* uri;
        bool ok;
        const char* host;
        int port;
        const char* path;
    } rows[] = {
        {"http://example.test:8080/a/b?c=1", true, "example.test", 8080, "/a/b?c=1"},
        {"http://example.test/a", true, "example.test", 80, "/a"},
        {"HTTPS://127.0.0.1:443/", true, "127.0.0.1", 443, "/"},
        {"example.test:81/x", true, "example.test", 81, "/x"},
        {"127.0.0.1:8443", true, "127.0.0.1", 8443, ""},  // CONNECT
        {"http:///x", false, "", 80, ""},
        {"", false, "", 80, ""},
    };
    for (const Row& row : rows) {
        proxy_target target;
        EXPECT_EQ(parse_proxy_target(row.uri, &target), row.ok) << row.uri;
        // After a refusal the target is not looked at, so host, port and path in those rows are
        // only fillers.
        if (!row.ok) continue;
        EXPECT_STREQ(target.host, row.host) << row.uri;
        EXPECT_EQ(target.port, row.port) << row.uri;
        EXPECT_STREQ(target.path, row.path) << row.uri;
    }
}

// What the upstream engines saw.
struct Seen {
    // Guards requests: the handler adds to it on an engine's worker threads while the test thread
    // clears and reads it.
    std::mutex lock;
    std::vector<std::string> requests;  // "METHOD uri?query host=... body=... from=port"
};

// Global because upstreamHandler is a plain function with no object to reach it through; SetUp
// empties it, so no test sees the requests of another.
Seen seen;

// Returning null leaves an event to the engine; handled() tells it that the reply has already been
// written.
void* upstreamHandler(int32_t event, client_connection* conn, request_details* request) {
    if (event != EVENT_NEW_REQUEST) return nullptr;
    std::string body(256, '\0');
    const int n = conn_read_body(conn, body.data(), body.size());
    // Cuts the 256 byte buffer to what was read; without this the NUL padding would end up in the
    // echoed line. Zero or a negative result counts as an empty body.
    body.resize(n > 0 ? static_cast<size_t>(n) : 0);
    // A header that is absent comes back as null and is shown as "-", since a string cannot be
    // built from a null pointer.
    const char* host = conn_get_header(conn, "Host");
    const char* custom = conn_get_header(conn, "X-Custom");
    std::string line = std::string(request->request_method) + " " + request->uri +
                       (request->query_string != nullptr ? std::string("?") + request->query_string : "") +
                       " host=" + (host != nullptr ? host : "-") +
                       " custom=" + (custom != nullptr ? custom : "-") + " body=" + body +
                       " tls=" + std::to_string(request->is_tls);
    // The client's port differs from run to run, so it goes only into the record and not into the
    // echoed reply, which the tests compare as a whole.
    const std::string from = std::to_string(request->remote_port);
    {
        // The request is recorded before the reply is written, so a client that has read its reply
        // will find the entry. The lock is released before the network writes.
        std::lock_guard<std::mutex> guard(seen.lock);
        seen.requests.push_back(line + " from=" + from);
    }
    const std::string reply = "upstream:" + line;
    // The exact length lets a client on a kept connection see where this reply ends and the next
    // begins.
    conn_printf(conn, "HTTP/1.1 200 OK\r\nContent-Length: %zu\r\n\r\n", reply.size());
    conn_write(conn, reply.data(), reply.size());
    return handled();
}

class ForwardProxyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        clearLog();
        std::lock_guard<std::mutex> guard(seen.lock);
        seen.requests.clear();
    }
    void TearDown() override {
        // The engines are locals of the test bodies and are gone by now, so no worker can still be
        // calling the handler.
        setHandler(nullptr);
        // The environment belongs to the whole process; left set, the variable would point later
        // tests at a certificate directory that has been removed.
        unsetenv("SSL_CERT_FILE");
    }

    void makeCertificate() {
        ASSERT_EQ(
            runCommand("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                       "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
                       keys_.path() + "/key.pem -out " + keys_.path() + "/cert.pem 2>/dev/null && cat " +
                       keys_.path() + "/cert.pem " + keys_.path() + "/key.pem > " + keys_.path() +
                       "/both.pem"),
            0);
    }

    // The proxy engine declines everything; the upstream engines answer through upstreamHandler. Both
    // run in this process with the one test handler, told apart by the port the request came to.
    void routeByPort(int upstreamPort) {
        // The port is captured by value because the handler outlives this call. The null test
        // comes first, as some events, such as TLS setup, carry no request.
        setHandler([upstreamPort](int32_t event, client_connection* conn, request_details* request) -> void* {
            if (request != nullptr && request->local_port == upstreamPort)
                return upstreamHandler(event, conn, request);
            return nullptr;
        });
    }

    TempDir keys_;
};

TEST_F(ForwardProxyTest, GetAndPostAreForwardedToTheUpstream) {
    Engine upstream({{"num_threads", "2"}});
    routeByPort(upstream.port());
    Engine proxy({{"num_threads", "2"}, {"listening_ports", "127.0.0.1:0p"}}, false);
    ASSERT_NE(proxy.context(), nullptr);
    const std::string target = "127.0.0.1:" + std::to_string(upstream.port());

    std::string reply =
        roundTrip(proxy.port(), "GET http://" + target + "/some/path?x=1 HTTP/1.1\r\nHost: " + target +
                                    "\r\nX-Custom: kept\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(statusOf(reply), 200) << reply;
    // The absolute address has been reduced to /some/path?x=1, while Host still names the
    // upstream.
    EXPECT_EQ(bodyOf(reply), "upstream:GET /some/path?x=1 host=" + target + " custom=kept body= tls=0");

    reply = roundTrip(proxy.port(), "POST http://" + target + "/form HTTP/1.1\r\nHost: " + target +
                                        "\r\nContent-Length: 9\r\nConnection: close\r\n\r\nname=post");
    EXPECT_EQ(bodyOf(reply), "upstream:POST /form host=" + target + " custom=- body=name=post tls=0");
}

TEST_F(ForwardProxyTest, LocalPathsOnAProxyPortAreServedLocally) {
    TempDir root;
    root.write("local.txt", "local file");
    Engine proxy({{"num_threads", "1"}, {"document_root", root.path()}, {"listening_ports", "127.0.0.1:0p"}},
                 false);
    EXPECT_EQ(bodyOf(roundTrip(proxy.port(), "GET /local.txt HTTP/1.1\r\n\r\n")), "local file");
    // Nothing to connect to: no reply at all.
    EXPECT_EQ(roundTrip(proxy.port(), "GET http:///x HTTP/1.1\r\n\r\n"), "");
    // Nothing is expected to listen on port 1, so the connection is refused at once.
    EXPECT_EQ(roundTrip(proxy.port(), "GET http://127.0.0.1:1/x HTTP/1.1\r\n\r\n"), "");
    // Only the start of the line is checked; the system's own error text follows it.
    EXPECT_TRUE(logContains("conn_connect: connect(127.0.0.1:1): "));
}

TEST_F(ForwardProxyTest, ConnectKeepsItsTlsLinkForTheFollowingRequests) {
    makeCertificate();
    const std::string both = keys_.path() + "/both.pem";
    // Keep-alive is what this test depends on: without it the upstream would close after the first
    // reply and the second request would come from another port.
    Engine upstream({{"num_threads", "2"},
                     {"listening_ports", "127.0.0.1:0s"},
                     {"ssl_certificate", both},
                     {"enable_keep_alive", "yes"}},
                    false);
    ASSERT_NE(upstream.context(), nullptr);
    routeByPort(upstream.port());
    // The proxy's own port is plain, yet it needs a certificate: that gives it the TLS context
    // with which it opens links to others.
    Engine proxy({{"num_threads", "2"}, {"listening_ports", "127.0.0.1:0p"}, {"ssl_certificate", both}},
                 false);
    ASSERT_NE(proxy.context(), nullptr);
    // The proxy checks the upstream's certificate against the trusted authorities.
    setenv("SSL_CERT_FILE", (keys_.path() + "/cert.pem").c_str(), 1);

    const std::string target = "127.0.0.1:" + std::to_string(upstream.port());
    // A bare socket is used because the CONNECT and both GETs have to travel over the same client
    // connection.
    const int fd = connectTo(proxy.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n"));
    EXPECT_EQ(readReply(fd), "HTTP/1.1 200 OK\r\n\r\n");
    // After the CONNECT the client keeps sending readable requests with https addresses, and the
    // proxy does the encryption. tls=1 in the echo shows that the upstream was reached over TLS.
    for (const char* path : {"/first", "/second"}) {
        ASSERT_TRUE(
            sendAll(fd, "GET https://" + target + path + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n"));
        const std::string reply = readReply(fd);
        EXPECT_EQ(bodyOf(reply),
                  "upstream:GET " + std::string(path) + " host=" + target + " custom=- body= tls=1");
    }
    close(fd);

    std::lock_guard<std::mutex> guard(seen.lock);
    // Must be fatal, since the lines below index both entries.
    ASSERT_EQ(seen.requests.size(), 2u);
    // Both came over one connection: the same client port at the upstream.
    const std::string from0 = seen.requests[0].substr(seen.requests[0].rfind(" from="));
    // The port is the last field of the line, so searching from the end finds it whatever the
    // echoed part contains.
    const std::string from1 = seen.requests[1].substr(seen.requests[1].rfind(" from="));
    EXPECT_EQ(from0, from1);
}

TEST_F(ForwardProxyTest, KeptLinkClosedByTheUpstreamIsOpenedAgain) {
    makeCertificate();
    const std::string both = keys_.path() + "/both.pem";
    // Without keep-alive the upstream closes after every reply.
    Engine upstream({{"num_threads", "2"}, {"listening_ports", "127.0.0.1:0s"}, {"ssl_certificate", both}},
                    false);
    ASSERT_NE(upstream.context(), nullptr);
    routeByPort(upstream.port());
    Engine proxy({{"num_threads", "2"}, {"listening_ports", "127.0.0.1:0p"}, {"ssl_certificate", both}},
                 false);
    // Has to be set before the CONNECT, which is when the proxy performs the handshake and checks
    // the certificate.
    setenv("SSL_CERT_FILE", (keys_.path() + "/cert.pem").c_str(), 1);

    const std::string target = "127.0.0.1:" + std::to_string(upstream.port());
    const int fd = connectTo(proxy.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, "CONNECT " + target + " HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(readReply(fd), "HTTP/1.1 200 OK\r\n\r\n");
    // By the time /two is sent the upstream has closed the link made by the CONNECT, so the proxy
    // has to connect again without the client noticing. tls=1 is expected both times, so the new
    // link must be encrypted too.
    for (const char* path : {"/one", "/two"}) {
        ASSERT_TRUE(
            sendAll(fd, "GET https://" + target + path + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n"));
        EXPECT_EQ(bodyOf(readReply(fd)),
                  "upstream:GET " + std::string(path) + " host=" + target + " custom=- body= tls=1");
    }
    close(fd);
}

TEST_F(ForwardProxyTest, ConnectToAnUntrustedTlsPeerGetsNoLink) {
    makeCertificate();
    const std::string both = keys_.path() + "/both.pem";
    Engine upstream({{"num_threads", "1"}, {"listening_ports", "127.0.0.1:0s"}, {"ssl_certificate", both}},
                    false);
    routeByPort(upstream.port());
    Engine proxy({{"num_threads", "1"}, {"listening_ports", "127.0.0.1:0p"}, {"ssl_certificate", both}},
                 false);
    // With no such file the self-signed certificate has no authority to vouch for it, and the
    // handshake fails on the proxy's side.
    setenv("SSL_CERT_FILE", "/nonexistent/engine-extras-ca.pem", 1);
    const std::string target = "127.0.0.1:" + std::to_string(upstream.port());
    // The client gets no error status, just a closed connection; the reason appears only in the
    // log.
    EXPECT_EQ(roundTrip(proxy.port(), "CONNECT " + target + " HTTP/1.1\r\n\r\n"), "");
    EXPECT_TRUE(logContains("conn_connect: TLS handshake with 127.0.0.1 failed"));

    // A proxy without a TLS context cannot open a TLS link at all.
    Engine plainProxy({{"num_threads", "1"}, {"listening_ports", "127.0.0.1:0p"}}, false);
    EXPECT_EQ(roundTrip(plainProxy.port(), "CONNECT " + target + " HTTP/1.1\r\n\r\n"), "");
    EXPECT_TRUE(logContains("conn_connect: SSL is not initialized"));
}

}  // namespace
