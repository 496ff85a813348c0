// The server front over real sockets with the real engine: the Referer check and typed navigation, POST
// bodies, the reply table byte for byte, static files, the exception reply, stop and restart.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FrontFixture.h"
#include "front/HTTPServer.h"
#include "front/MessageRouter.h"
#include "websocket/WebSocketMessenger.h"

namespace webtest {
namespace {

const char kMissingReferer[] = "HTTP/1.1 500 Internal Server Error\r\nReferrer: is NULL\r\n\r\n";
// The engine's 400 for a POST head whose length is no length: such a head never reaches the front.
const char kBadContentLength[] =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: 56\r\nConnection: close\r\n\r\n"
    "Error 400: Bad Request\nCannot parse HTTP request: [POST]";
const char kXmlHead[] =
    "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/xml; charset=utf-8\r\n\r\n";
const char kHtmlHead[] =
    "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html; charset=utf-8\r\n\r\n";
const char kJsonHead[] =
    "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/json; charset=utf-8\r\n\r\n";

std::string foreignReferer(const std::string& value) {
    return "HTTP/1.1 500 Internal Server Error\r\nReferrer: " + value + "\r\n\r\n";
}

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The engine served the file itself: its own 200 head and the file's bytes.
void expectFileServed(const std::string& answer, const std::string& body) {
    EXPECT_TRUE(startsWith(answer, "HTTP/1.1 200 OK\r\n")) << answer;
    EXPECT_EQ(answer.substr(answer.size() - std::min(answer.size(), body.size())), body) << answer;
}

std::string get(int port, const std::string& target, const std::string& headers) {
    return httpExchange(port, request("GET", target, headers));
}

// Sends an RFC 6455 upgrade for target and waits (5 s at most) until the reply can be read: the open
// descriptor, or -1 when the connection, the send or the wait failed.
int openUpgradeAndWaitForReply(int port, const std::string& target) {
    const int fd = connectLoopback(port);
    if (fd < 0) return -1;
    pollfd waiting{fd, POLLIN, 0};
    if (!sendAll(fd,
                 request("GET", target,
                         "Host: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n")) ||
        ::poll(&waiting, 1, 5000) != 1) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST_F(FrontTest, RefererTable) {
    const std::string own = std::to_string(port);
    const std::string other = std::to_string(port + 1);
    struct Row {
        std::string referer;  // empty: no Referer header
        bool served;
    };
    const Row rows[] = {
        {"", false},
        // This server's own origin, the address it listens on, with or without a path.
        {"http://127.0.0.1:" + own + "/", true},
        {"http://127.0.0.1:" + own, true},
        {"http://127.0.0.1:" + own + "/ux/page.html", true},
        // Another loopback address or name on the same port: another account may serve a page there.
        {"http://localhost:" + own + "/ux/index.html", false},
        {"http://127.3.2.1:" + own + "/", false},
        {"http://[::1]:" + own + "/", false},
        // Another web server of this machine: another port, or none (port 80).
        {"http://127.0.0.1:" + other + "/", false},
        {"http://127.0.0.1:8000/attack.html", false},
        {"http://127.0.0.1/", false},
        {"http://127.0.0.1/ux/page.html", false},
        {"http://localhost", false},
        // The own port with trailing text, or written otherwise.
        {"http://127.0.0.1:" + own + "0/", false},
        {"http://127.0.0.1:" + own + "x/", false},
        {"http://127.0.0.1:" + own + ".evil.example/", false},
        {"http://127.0.0.1:0" + own + "/", false},
        {"http://127.0.0.1:/", false},
        // Another scheme, letter case included, and hosts that only begin like loopback.
        {"HTTP://127.0.0.1:" + own + "/", false},
        {"https://127.0.0.1:" + own + "/", false},
        {"https://localhost/", false},
        {"http://localhost.evil.example:" + own + "/", false},
        {"http://localhostevil:" + own + "/", false},
        {"http://127.0.0.1.evil.example:" + own + "/", false},
        {"http://127.evil.example/", false},
        {"http://evil.example/", false},
    };
    for (const Row& row : rows) {
        const std::string headers = row.referer.empty() ? std::string() : "Referer: " + row.referer + "\r\n";
        const std::string answer = get(port, "/index.html", "Host: 127.0.0.1\r\n" + headers);
        if (row.served) {
            expectFileServed(answer, "<html>front index</html>");
        } else if (row.referer.empty()) {
            EXPECT_EQ(answer, kMissingReferer);
        } else {
            EXPECT_EQ(answer, foreignReferer(row.referer)) << row.referer;
        }
    }
}

TEST_F(FrontTest, LongForeignRefererStillGetsAWholeReply) {
    const std::string referer = "http://evil.example/" + std::string(600, 'a');
    const std::string answer = get(port, "/index.html", "Host: 127.0.0.1\r\nReferer: " + referer + "\r\n");
    EXPECT_EQ(answer, foreignReferer(referer.substr(0, 400)));
}

TEST_F(FrontTest, TypedNavigationPassesAndItsNearMissesDoNot) {
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    const std::string site = "Sec-Fetch-Site: none\r\n";
    const std::string mode = "Sec-Fetch-Mode: navigate\r\n";

    expectFileServed(get(port, "/index.html", host + site + mode), "<html>front index</html>");
    // Typed by name: sent on to the same target on the own origin.
    EXPECT_EQ(
        get(port, "/ux/page.html?a=1", "Host: localhost:" + std::to_string(port) + "\r\n" + site + mode),
        "HTTP/1.1 307 Temporary Redirect\r\nLocation: http://127.0.0.1:" + std::to_string(port) +
            "/ux/page.html?a=1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");

    struct NearMiss {
        const char* reason;
        std::string method;
        std::string target;
        std::string headers;
    };
    const std::string own = std::to_string(port);
    const NearMiss nearMisses[] = {
        {"Host without port", "GET", "/index.html", "Host: 127.0.0.1\r\n" + site + mode},
        {"Host of another port", "GET", "/index.html",
         "Host: 127.0.0.1:" + std::to_string(port + 1) + "\r\n" + site + mode},
        {"Host of port 8000", "GET", "/index.html", "Host: localhost:8000\r\n" + site + mode},
        {"Host with trailing text after the port", "GET", "/index.html",
         "Host: 127.0.0.1:" + own + "x\r\n" + site + mode},
        {"Host with a longer port", "GET", "/index.html", "Host: 127.0.0.1:" + own + "1\r\n" + site + mode},
        {"no Host", "GET", "/index.html", site + mode},
        {"no Sec-Fetch-Site", "GET", "/index.html", host + mode},
        {"no Sec-Fetch-Mode", "GET", "/index.html", host + site},
        {"cross-site", "GET", "/index.html", host + "Sec-Fetch-Site: cross-site\r\n" + mode},
        {"non-loopback Host", "GET", "/index.html",
         "Host: evil.example:" + std::to_string(port) + "\r\n" + site + mode},
        {"rebound host name", "GET", "/index.html", "Host: localhost.evil.example\r\n" + site + mode},
        {"another loopback address", "GET", "/index.html", "Host: 127.0.0.2:" + own + "\r\n" + site + mode},
        {"service call", "GET", "/H4Test/echo.svc?sessionId=" + std::string(kXmlSession), host + site + mode},
    };
    for (const NearMiss& row : nearMisses) {
        EXPECT_EQ(httpExchange(port, request(row.method, row.target, row.headers)), kMissingReferer)
            << row.reason;
    }
}

TEST_F(FrontTest, WebSocketUpgradeWithoutRefererIsRouted) {
    // A request on the web socket route that asks for no upgrade needs the Referer like any other.
    EXPECT_EQ(get(port, "/H4Test/unknown.ws", "Host: 127.0.0.1\r\n"), kMissingReferer);
    // No factory under the name: the manager answers "served" and the front adds nothing.
    EXPECT_EQ(get(port, "/H4Test/unknown.ws", "Host: 127.0.0.1\r\nUpgrade: websocket\r\n"), "");
    EXPECT_EQ(get(port, "/H4Test/unknown.ws", refererHeader()), "");

    // A registered factory: the request reaches the socket, which answers the handshake.
    const int fd = openUpgradeAndWaitForReply(port, "/H4Test/events.ws");
    ASSERT_GE(fd, 0);
    char head[512];
    const ssize_t n = ::recv(fd, head, sizeof head, 0);
    ASSERT_GT(n, 0);
    const std::string answer(head, static_cast<size_t>(n));
    EXPECT_TRUE(startsWith(answer, "HTTP/1.1 101 Switching Protocols\r\n")) << answer;
    EXPECT_NE(answer.find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos) << answer;
    ::close(fd);
}

std::string post(int port, const std::string& target, const std::string& extraHeaders,
                 const std::string& body) {
    return httpExchange(port, request("POST", target, extraHeaders, body));
}

TEST_F(FrontTest, PostBodiesJoinTheQuery) {
    const std::string session = std::string("sessionId=") + kXmlSession;
    struct Row {
        const char* reason;
        std::string target;
        std::string body;
        std::string contentLength;
        std::string expectedBody;
    };
    const std::string nulBody = session + "&b=2" + std::string(1, '\0') + "&c=3";
    const Row rows[] = {
        {"query and body joined by &", "/H4Test/echo.svc?a=1&" + session, "b=2", "3",
         "<echo><p>a=1</p><p>b=2</p><p>sessionId=" + std::string(kXmlSession) + "</p></echo>"},
        {"body alone", "/H4Test/echo.svc", session + "&b=2", std::to_string(session.size() + 4),
         "<echo><p>b=2</p><p>sessionId=" + std::string(kXmlSession) + "</p></echo>"},
        {"body cut at a NUL", "/H4Test/echo.svc", nulBody, std::to_string(nulBody.size()),
         "<echo><p>b=2</p><p>sessionId=" + std::string(kXmlSession) + "</p></echo>"},
        {"announced length longer than the body: used as far as it arrived", "/H4Test/echo.svc", session, "",
         "<echo><p>sessionId=" + std::string(kXmlSession) + "</p></echo>"},
    };
    for (const Row& row : rows) {
        const int fd = connectLoopback(port);
        ASSERT_GE(fd, 0);
        const std::string length =
            row.contentLength.empty() ? std::to_string(row.body.size() + 10) : row.contentLength;
        ASSERT_TRUE(sendAll(fd, request("POST", row.target,
                                        refererHeader() + "Content-Length: " + length + "\r\n", row.body)));
        if (row.contentLength.empty()) ::shutdown(fd, SHUT_WR);
        EXPECT_EQ(readUntilClosed(fd), kXmlHead + row.expectedBody) << row.reason;
        ::close(fd);
    }
}

TEST_F(FrontTest, TheSenderCarriesTheRawRequest) {
    // A zero byte in the body must not end the raw request the service proxy hands to its functor.
    const std::string body = std::string("sessionId=") + kXmlSession + '\0' + "tail";
    const std::string head = "POST /H4Test/raw.svc HTTP/1.1\r\n" + refererHeader() +
                             "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    const int fd = connectLoopback(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, head + body));
    const std::string answer = readUntilClosed(fd);
    ::close(fd);
    // Head and body leave in one small send, so they arrive together: the body bytes that came with the
    // head are part of the raw request, the zero byte and what follows it included.
    EXPECT_EQ(answer, std::string(kXmlHead) + "<raw>" + head + body + "</raw>");
}

TEST_F(FrontTest, ContentLengthThatIsNoLengthGetsTheEngines400) {
    for (const char* value :
         {"3x", "-3", "abc", "-99999999999999999999", "+3", "-0", "99999999999999999999"}) {
        EXPECT_EQ(
            post(port, "/H4Test/echo.svc", refererHeader() + "Content-Length: " + value + "\r\n", "b=2"),
            kBadContentLength)
            << value;
    }
}

const char kBodyTooLarge[] =
    "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Sends only the head of a POST that declares `length` and returns what arrives within the limit: a body
// that is waited for shows as an empty answer.
std::string answerToTheHeadAlone(int port, const std::string& referer, const std::string& length,
                                 std::chrono::milliseconds limit) {
    const int fd = connectLoopback(port);
    if (fd < 0) return "<no connection>";
    std::string answer;
    if (sendAll(fd, request("POST", "/H4Test/echo.svc?sessionId=" + std::string(kXmlSession),
                            referer + "Content-Length: " + length + "\r\n")))
        answer = readUntilClosed(fd, limit);
    ::close(fd);
    return answer;
}

TEST_F(FrontTest, BodiesUpToOneMebibyteAreReadAndLongerDeclarationsRefusedAtOnce) {
    const size_t bound = 1u << 20;
    // At the bound: the whole body reaches the receiver.
    const std::string body = "b=" + std::string(bound - 2, 'x');
    const std::string echoed =
        post(port, "/H4Test/echo.svc?sessionId=" + std::string(kXmlSession),
             refererHeader() + "Content-Length: " + std::to_string(bound) + "\r\n", body);
    const std::string expected =
        std::string(kXmlHead) + "<echo><p>" + body + "</p><p>sessionId=" + kXmlSession + "</p></echo>";
    EXPECT_TRUE(echoed == expected) << echoed.size() << " bytes instead of " << expected.size();
    // At the bound the front waits for the body; one byte over it answers the head alone.
    EXPECT_EQ(
        answerToTheHeadAlone(port, refererHeader(), std::to_string(bound), std::chrono::milliseconds(700)),
        "");
    EXPECT_EQ(answerToTheHeadAlone(port, refererHeader(), std::to_string(bound + 1),
                                   std::chrono::milliseconds(5000)),
              kBodyTooLarge);
    for (const char* length : {"1073741824", "2147483648", "9223372036854775807"})
        EXPECT_EQ(answerToTheHeadAlone(port, refererHeader(), length, std::chrono::milliseconds(5000)),
                  kBodyTooLarge)
            << length;
    // Body bytes that came with the head change nothing, and the next request is served.
    EXPECT_EQ(post(port, "/H4Test/echo.svc", refererHeader() + "Content-Length: 1048577\r\n", "b=2"),
              kBodyTooLarge);
    EXPECT_EQ(post(port, "/H4Test/echo.svc?sessionId=" + std::string(kXmlSession),
                   refererHeader() + "Content-Length: 3\r\n", "b=2"),
              std::string(kXmlHead) + "<echo><p>b=2</p><p>sessionId=" + kXmlSession + "</p></echo>");
}

TEST_F(FrontTest, PostWithoutContentLengthGetsNoReply) {
    EXPECT_EQ(post(port, "/H4Test/echo.svc?sessionId=" + std::string(kXmlSession), refererHeader(), ""), "");
}

TEST_F(FrontTest, ReplyTable) {
    const std::string xml = std::string("?sessionId=") + kXmlSession;
    const std::string json = std::string("?sessionId=") + kJsonSession;
    const std::string x300(300, 'x');

    EXPECT_EQ(get(port, "/H4Test/echo.svc" + xml + "&a=1", refererHeader()),
              kXmlHead + std::string("<echo><p>a=1</p><p>sessionId=") + kXmlSession + "</p></echo>");
    EXPECT_EQ(get(port, "/H4Test/none.svc" + xml, refererHeader()),
              kHtmlHead + std::string("Not implemented"));
    EXPECT_EQ(
        get(port, "/H4Test/fail300.svc" + xml, refererHeader()),
        "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\nContent-Length: 300\r\nContent-Type: "
        "text/xml; charset=utf-8\r\n\r\n" +
            x300);

    // Longer than the engine's 511-byte formatted write: it arrives whole only when written in pieces.
    EXPECT_EQ(get(port, "/H4Test/big.svc" + xml, refererHeader()),
              kXmlHead + std::string("<big>") + std::string(1289, 'b') + "</big>");

    const std::string jsonReply = get(port, "/H4Test/echo.svc" + json + "&a=1", refererHeader());
    EXPECT_TRUE(startsWith(jsonReply, kJsonHead)) << jsonReply;
    EXPECT_GT(jsonReply.size(), std::string(kJsonHead).size());

    const std::string jsonError = get(port, "/H4Test/fail300.svc" + json, refererHeader());
    const std::string errorPrefix =
        "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\nContent-Length: ";
    ASSERT_TRUE(startsWith(jsonError, errorPrefix)) << jsonError;
    const size_t headEnd = jsonError.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos);
    const std::string body = jsonError.substr(headEnd + 4);
    EXPECT_EQ(jsonError.substr(0, headEnd + 4), errorPrefix + std::to_string(body.size()) +
                                                    "\r\nContent-Type: text/json; charset=utf-8\r\n\r\n");
}

TEST_F(FrontTest, ExceptionsBecomeTheExceptionReply) {
    EXPECT_EQ(
        get(port, "/H4Test/throws.ws", refererHeader()),
        "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: "
        "14\r\nConnection: close\r\n\r\nfactory failed");
    EXPECT_EQ(
        get(port, "/H4Test/throwsInt.svc?sessionId=" + std::string(kXmlSession), refererHeader()),
        "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: "
        "17\r\nConnection: close\r\n\r\nUnknown exception");
}

TEST_F(FrontTest, AServiceCallWithNoReceiverGetsTheExceptionReplyAndTheServerGoesOn) {
    const std::string call = "/H4Test/echo.svc?sessionId=" + std::string(kXmlSession) + "&a=1";
    {
        ScopedReceiver none(RequestRoute::ServiceProxy, nullptr);
        const std::string text = MessageRouter::kNoReceiverText;
        EXPECT_EQ(get(port, call, refererHeader()),
                  "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/html; charset=utf-8\r\n"
                  "Content-Length: " +
                      std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text);
        // Only the route without a receiver is refused.
        expectFileServed(get(port, "/ux/page.html", refererHeader()), "<p>ux page</p>");
    }
    EXPECT_EQ(get(port, call, refererHeader()),
              kXmlHead + std::string("<echo><p>a=1</p><p>sessionId=") + kXmlSession + "</p></echo>");
}

TEST_F(FrontTest, StaticFilesAndAMissingFile) {
    expectFileServed(get(port, "/ux/page.html", refererHeader()), "<p>ux page</p>");
    // The index file of the root.
    expectFileServed(get(port, "/", refererHeader()), "<html>front index</html>");
    // The engine's 404 is offered to the front, which lets it go out once the request passed its checks.
    const std::string notFound = get(port, "/nothing-here.html", refererHeader());
    EXPECT_TRUE(startsWith(notFound, "HTTP/1.1 404 Not Found\r\n")) << notFound;
    EXPECT_EQ(get(port, "/nothing-here.html", ""), kMissingReferer);
}

TEST_F(FrontTest, ConcurrentRequestsEachGetTheirOwnReply) {
    // Workers share the router's receivers: each caller must still get the reply to its own parameters.
    constexpr int kThreads = 16;
    constexpr int kRequestsPerThread = 8;
    std::vector<std::thread> callers;
    std::vector<int> mismatches(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        callers.emplace_back([t, &mismatches] {
            for (int i = 0; i < kRequestsPerThread; ++i) {
                const std::string value = std::to_string(t) + "-" + std::to_string(i);
                const std::string expected = kXmlHead + std::string("<echo><p>n=") + value +
                                             "</p><p>sessionId=" + kXmlSession + "</p></echo>";
                const std::string answer = httpExchange(
                    port,
                    request("GET", "/H4Test/echo.svc?sessionId=" + std::string(kXmlSession) + "&n=" + value,
                            refererHeader()));
                if (answer != expected) ++mismatches[t];
                if (httpExchange(port, request("GET", "/ux/page.html", refererHeader()))
                        .find("<p>ux page</p>") == std::string::npos)
                    ++mismatches[t];
            }
        });
    }
    for (std::thread& caller : callers) caller.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "caller " << t;
}

TEST(FrontLifecycleTest, StopWithoutAStartedEngineReturns) {
    HTTPServer server;
    server.stop();
    EXPECT_FALSE(server.isRunning());
    EXPECT_EQ(WebSocketMessenger::getInstance().isRunning(), 0);
}

TEST(FrontLifecycleTest, AFailedStartLeavesNoEngine) {
    // An access list the engine refuses makes server_start fail.
    HTTPServer server;
    const int port = freePort();
    server.start(FrontSettings{}, std::to_string(port), "not an access list", "/tmp");
    EXPECT_FALSE(server.isRunning());
    EXPECT_EQ(httpExchange(port, request("GET", "/index.html", "")), "<no connection>");
    server.stop();
    EXPECT_FALSE(server.isRunning());
}

TEST(FrontLifecycleTest, StartStopStartServesAgainWithRefererCheckOff) {
    registerRouteReceivers();
    const auto documentRootFolder = makeDocumentRoot();
    const std::filesystem::path& root = documentRootFolder->path();
    HTTPServer server;
    for (int round = 0; round < 2; ++round) {
        const int port = startOnFreePort(server, false, root);
        ASSERT_TRUE(server.isRunning());
        EXPECT_EQ(WebSocketMessenger::getInstance().isRunning(), 1);
        // With the check off a request without Referer is routed.
        expectFileServed(get(port, "/index.html", "Host: 127.0.0.1\r\n"), "<html>front index</html>");
        server.stop();
        EXPECT_FALSE(server.isRunning());
        EXPECT_EQ(WebSocketMessenger::getInstance().isRunning(), 0);
        EXPECT_EQ(httpExchange(port, request("GET", "/index.html", "")), "<no connection>");
    }
}

// A receiver whose calls wait (10 s at most) until the server's stop lets them go, as calls waiting for
// the update service do; each call answers whether the stop or its time limit ended its wait.
class WaitingReceiver : public MessageReceiver {
  public:
    MessagePtr handle(std::string, std::string, MessageSenderPtr, int32_t) override {
        std::unique_lock<std::mutex> guard(lock);
        ++waiting;
        changed.notify_all();
        const bool released = changed.wait_for(guard, std::chrono::seconds(10), [&] { return stopping; });
        return std::make_shared<Message>(Message::HtmlReply, released ? "released at stop" : "not released");
    }
    void serverStarting() override {
        std::lock_guard<std::mutex> guard(lock);
        ++starts;
        stopping = false;
    }
    void serverStopping() override {
        std::lock_guard<std::mutex> guard(lock);
        stopping = true;
        changed.notify_all();
    }
    bool waitForCalls(int count) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(5), [&] { return waiting >= count; });
    }

    std::mutex lock;
    std::condition_variable changed;
    int waiting = 0;
    int starts = 0;
    bool stopping = false;
};

TEST(FrontLifecycleTest, StopLetsTheCallsItsReceiversHoldGoBeforeItWaitsForTheWorkers) {
    WaitingReceiver receiver;
    ScopedReceiver held(RequestRoute::ServiceProxy, &receiver);
    const auto documentRootFolder = makeDocumentRoot();
    HTTPServer server;
    const int port = startOnFreePort(server, false, documentRootFolder->path());
    ASSERT_TRUE(server.isRunning());
    EXPECT_EQ(receiver.starts, 1);

    constexpr int kCalls = 3;
    std::vector<std::future<std::string>> answers;
    for (int i = 0; i < kCalls; ++i) {
        answers.push_back(std::async(std::launch::async, [port] {
            return httpExchange(port, request("GET", "/K/held.svc", "Host: 127.0.0.1\r\n"),
                                std::chrono::milliseconds(20000));
        }));
    }
    ASSERT_TRUE(receiver.waitForCalls(kCalls));
    server.stop();
    for (auto& answer : answers) EXPECT_EQ(answer.get(), kHtmlHead + std::string("released at stop"));
}

TEST(FrontLifecycleTest, StopEndsAnOpenWebSocket) {
    registerTestReceivers();
    const auto documentRootFolder = makeDocumentRoot();
    const std::filesystem::path& root = documentRootFolder->path();
    HTTPServer server;
    const int port = startOnFreePort(server, true, root);
    ASSERT_TRUE(server.isRunning());
    const int fd = openUpgradeAndWaitForReply(port, "/H4Test/events.ws");
    ASSERT_GE(fd, 0);
    // The worker serving the socket must end for stop to return; the connection then closes.
    server.stop();
    const std::string rest = readUntilClosed(fd, std::chrono::milliseconds(5000));
    EXPECT_TRUE(startsWith(rest, "HTTP/1.1 101")) << rest;
    char byte;
    EXPECT_EQ(::recv(fd, &byte, 1, MSG_DONTWAIT), 0);
    ::close(fd);
}

}  // namespace
}  // namespace webtest
