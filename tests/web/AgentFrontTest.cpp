// The web front through the real agent program with the real plug-in: the Referer check, typed
// navigation, POST bodies, static files and the caller check with client processes of other users.
// The agent takes a port of the shared pool; these tests run under the pool's lock.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "FrontFixture.h"
#include "tests/support/AgentProcess.h"

namespace webtest {
namespace {

// Sends raw HTTP requests to a running agent and compares the answers, often byte for byte, with
// the texts defined here. The fixture starts one agent over one document root for its whole suite,
// and its tests differ only in the requests they send. The two tests at the end need other
// settings or another user, so they start agents of their own. Since a wrong Referer is refused
// early, tests about something else send the one from referer() to get past that check.
const char kMissingReferer[] = "HTTP/1.1 500 Internal Server Error\r\nReferrer: is NULL\r\n\r\n";
// The same status as for a missing Referer but without the Referrer line, so a test can tell the
// two refusals apart.
const char kBadContentLength[] = "HTTP/1.1 500 Internal Server Error\r\n\r\n";
const char kHtmlHead[] =
    "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html; charset=utf-8\r\n\r\n";
const char kForbidden[] =
    "HTTP/1.1 403 Forbidden\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 0\r\nConnection: "
    "close\r\n\r\n";
const char kIndex[] = "<html>front index</html>";
using testsupport::httpExchangeAs;
using testsupport::PluginAgent;
using testsupport::UserIds;

const UserIds kNobody{65534, 65534};
const UserIds kDaemon{1, 1};
const UserIds kRoot{0, 0};

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

void expectFileServed(const std::string& answer, const std::string& body) {
    EXPECT_TRUE(startsWith(answer, "HTTP/1.1 200 OK\r\n")) << answer;
    // Only the tail is compared, as the headers in between are left open. The minimum matters when
    // the answer is shorter than the body: with 10 bytes against the 24 of kIndex, the plain
    // difference would wrap around and substr would throw.
    EXPECT_EQ(answer.substr(answer.size() - std::min(answer.size(), body.size())), body) << answer;
}

// The service proxy's session error, as the engine's JSON coding writes it: a 500 whose Content-Length
// is the body's length.
void expectSessionError(const std::string& answer, const std::string& reason) {
    const std::string prefix = "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\nContent-Length: ";
    // A failed ASSERT leaves only this helper, and the calling test goes on with its next row.
    ASSERT_TRUE(startsWith(answer, prefix)) << reason << "\n" << answer;
    const size_t headEnd = answer.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos) << reason;
    const std::string body = answer.substr(headEnd + 4);
    // The expected head is rebuilt from the body that arrived, so this checks the stated length as
    // well as the order of the headers: a body of 40 bytes must come with "Content-Length: 40".
    EXPECT_EQ(answer.substr(0, headEnd + 4),
              prefix + std::to_string(body.size()) + "\r\nContent-Type: text/json; charset=utf-8\r\n\r\n")
        << reason;
    EXPECT_NE(body.find("Unknown or expired session"), std::string::npos) << reason << "\n" << body;
}

// extraHeaders must be whole header lines, each with its own line end.
std::string webSocketUpgrade(const std::string& target, const std::string& extraHeaders = std::string()) {
    return request("GET", target,
                   "Host: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
                       extraHeaders);
}

// The first bytes the server answers an upgrade with.
std::string upgradeAnswer(int port, const std::string& upgrade) {
    const int fd = connectLoopback(port);
    if (fd < 0) return "<no connection>";
    std::string answer;
    if (sendAll(fd, upgrade)) {
        pollfd waiting{fd, POLLIN, 0};
        char head[512];
        // One read is enough for the status line. Reading on until the server closes would hang
        // after a successful upgrade, because that connection stays open. When nothing comes
        // within 5 seconds the answer stays empty and the comparison in the test fails.
        if (::poll(&waiting, 1, 5000) == 1) {
            const ssize_t n = ::read(fd, head, sizeof head);
            if (n > 0) answer.assign(head, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    return answer;
}

const char kEventsPath[] = "/UpdateServiceProxySkeleton/allEvents.ws";
const char kSwitching[] = "HTTP/1.1 101 Switching Protocols\r\n";

// The agent and its folder are static because googletest makes a new fixture object for each test;
// only port is copied into each object.
class AgentFrontTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // release() passes ownership to the raw pointer, which TearDownTestSuite deletes.
        documentRoot = makeDocumentRoot().release();
        std::filesystem::permissions(documentRoot->path(), std::filesystem::perms(0755));
        agent = new PluginAgent(documentRoot->path());
    }
    static void TearDownTestSuite() {
        // The agent goes first, as it serves files from the folder that the second delete removes.
        delete agent;
        agent = nullptr;
        delete documentRoot;
    }
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test sends requests to
        // port 0. The agent's output is shown as the reason.
        ASSERT_NE(agent->port(), 0) << agent->output();
        port = agent->port();
    }

    std::string referer() const {
        return "Referer: http://127.0.0.1:" + std::to_string(port) + "/index.html\r\n";
    }
    std::string get(const std::string& target, const std::string& headers) const {
        return httpExchange(port, request("GET", target, headers));
    }

    static testsupport::TemporaryFolder* documentRoot;
    static PluginAgent* agent;
    int port = 0;
};

testsupport::TemporaryFolder* AgentFrontTest::documentRoot = nullptr;
PluginAgent* AgentFrontTest::agent = nullptr;

TEST_F(AgentFrontTest, RefererTable) {
    const std::string portText = std::to_string(port);
    struct Row {
        std::string referer;
        bool served;
    };
    const Row rows[] = {
        {"", false},
        {"http://localhost:" + portText + "/ux/page.html", true},
        {"http://127.0.0.1/ux/page.html", true},
        {"https://127.0.0.1:" + portText + "/", false},
        {"http://localhost.evil.example/", false},
        {"http://127.0.0.1.evil.example/", false},
    };
    for (const Row& row : rows) {
        // An empty referer stands for no header at all, not for a header with an empty value.
        const std::string headers = row.referer.empty() ? std::string() : "Referer: " + row.referer + "\r\n";
        const std::string answer = get("/index.html", "Host: 127.0.0.1\r\n" + headers);
        if (row.served) {
            expectFileServed(answer, kIndex);
        } else if (row.referer.empty()) {
            EXPECT_EQ(answer, kMissingReferer);
        } else {
            // A refused Referer is repeated in the answer, unlike the fixed text for a missing
            // one.
            EXPECT_EQ(answer, "HTTP/1.1 500 Internal Server Error\r\nReferrer: " + row.referer + "\r\n\r\n");
        }
    }
}

TEST_F(AgentFrontTest, TypedNavigationAndNearMisses) {
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    const std::string pair = "Sec-Fetch-Site: none\r\nSec-Fetch-Mode: navigate\r\n";
    // The first request is accepted without a Referer thanks to its two Sec-Fetch headers and its
    // loopback Host. Each request after it changes one thing: a header left out, a foreign Host,
    // or a service path in place of a page.
    expectFileServed(get("/index.html", host + pair), kIndex);
    EXPECT_EQ(get("/index.html", host + "Sec-Fetch-Mode: navigate\r\n"), kMissingReferer);
    EXPECT_EQ(get("/index.html", host + "Sec-Fetch-Site: none\r\n"), kMissingReferer);
    EXPECT_EQ(get("/index.html", "Host: evil.example\r\n" + pair), kMissingReferer);
    EXPECT_EQ(get("/UpdateServiceProxySkeleton/init.svc", host + pair), kMissingReferer);
}

TEST_F(AgentFrontTest, WebSocketPathWithoutRefererIsRouted) {
    // The same path is asked for first with no Origin and then with the agent's own, and both must
    // be switched.
    EXPECT_TRUE(startsWith(upgradeAnswer(port, webSocketUpgrade(kEventsPath)), kSwitching));
    const std::string loopbackPage = "Origin: http://127.0.0.1:" + std::to_string(port) + "\r\n";
    EXPECT_TRUE(startsWith(upgradeAnswer(port, webSocketUpgrade(kEventsPath, loopbackPage)), kSwitching));
    // A page of another origin may not open the event socket while the check is on.
    EXPECT_TRUE(
        startsWith(upgradeAnswer(port, webSocketUpgrade(kEventsPath, "Origin: http://evil.example\r\n")),
                   "HTTP/1.1 403"));
}

TEST_F(AgentFrontTest, PostBodies) {
    // An unknown key with a known context answers "Not implemented"; a "sessionId" that names no
    // context answers the session error. Which one comes back shows what parameters the proxy saw.
    const std::string target = "/H4Test/unknownKey.svc";
    // The NUL is appended as a char, since a literal with a NUL inside would end there when turned
    // into a string. The body is 3 + 1 + 15 = 19 bytes, and Content-Length states all 19.
    const std::string nulBody = std::string("x=1") + '\0' + "&sessionId=nope";
    struct Row {
        const char* reason;
        std::string target;
        std::string body;
        bool sessionError;
    };
    // In the first row the proxy has to see a=1&sessionId=nope; joined without the & it would be
    // a=1sessionId=nope, with no sessionId in it. In the NUL row only x=1 may remain, so the
    // session error must not appear.
    const Row rows[] = {
        {"query and body joined by &", target + "?a=1", "sessionId=nope", true},
        {"body alone", target, "sessionId=nope", true},
        {"body cut at its NUL", target, nulBody, false},
        {"query alone", target + "?sessionId=nope", "", true},
    };
    for (const Row& row : rows) {
        const std::string answer = httpExchange(
            port,
            request("POST", row.target,
                    referer() + "Content-Length: " + std::to_string(row.body.size()) + "\r\n", row.body));
        if (row.sessionError) {
            expectSessionError(answer, row.reason);
        } else {
            EXPECT_EQ(answer, kHtmlHead + std::string("Not implemented")) << row.reason;
        }
    }
}

TEST_F(AgentFrontTest, ContentLengthThatIsNoLength) {
    // The body is 14 bytes long, so a parser that stops at the x or drops the sign would arrive at
    // the right length and accept the request. Both values must be refused instead.
    for (const char* value : {"14x", "-14"}) {
        EXPECT_EQ(
            httpExchange(port, request("POST", "/H4Test/unknownKey.svc",
                                       referer() + "Content-Length: " + value + "\r\n", "sessionId=nope")),
            kBadContentLength)
            << value;
    }
    // With no Content-Length among the headers the expected answer is empty, not the 500 above.
    EXPECT_EQ(httpExchange(port, request("POST", "/H4Test/unknownKey.svc", referer(), "")), "");
}

TEST_F(AgentFrontTest, StaticFilesAndAMissingFile) {
    expectFileServed(get("/ux/page.html", referer()), "<p>ux page</p>");
    // A missing file also gives an empty answer, not a 404.
    EXPECT_EQ(get("/missing.html", referer()), "");
}

TEST_F(AgentFrontTest, CallerOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "switching users needs root";
    // Both calls send the same request with a valid Referer, so only the user of the client
    // process can make the difference.
    EXPECT_EQ(httpExchangeAs(kNobody, port, request("GET", "/index.html", referer())), kForbidden);
    expectFileServed(httpExchangeAs(kRoot, port, request("GET", "/index.html", referer())), kIndex);
}

TEST(AgentFrontSettingsTest, RefererCheckSwitchedOff) {
    const auto root = makeDocumentRoot();
    {
        // The inner block ends the agent while root still exists, because root deletes the served
        // folder when it goes.
        PluginAgent agent(
            root->path(),
            {.settings = {"PServer/ReferrerCheck=false"}, .sampleService = true, .runAs = std::nullopt});
        ASSERT_NE(agent.port(), 0) << agent.output();
        expectFileServed(httpExchange(agent.port(), request("GET", "/index.html", "Host: 127.0.0.1\r\n")),
                         kIndex);
        // The check is off for service paths as well as files: the request reaches the proxy,
        // which does not know the key.
        EXPECT_EQ(httpExchange(agent.port(), request("GET", "/H4Test/unknownKey.svc", "Host: 127.0.0.1\r\n")),
                  kHtmlHead + std::string("Not implemented"));
        // With the check off the Origin of an upgrade is not screened either.
        EXPECT_TRUE(startsWith(
            upgradeAnswer(agent.port(), webSocketUpgrade(kEventsPath, "Origin: http://evil.example\r\n")),
            kSwitching));
        EXPECT_EQ(agent.stop(), 0);
    }
}

TEST(AgentFrontSettingsTest, AgentOfAnUnprivilegedUserServesOnlyThatUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "switching users needs root";
    const auto root = makeDocumentRoot();
    // mkdtemp makes folders that only their owner may enter. The agent runs as kNobody here, so
    // others need the right to read and enter the folder.
    std::filesystem::permissions(root->path(), std::filesystem::perms(0755));
    {
        PluginAgent agent(root->path(), {.settings = {}, .sampleService = true, .runAs = kNobody});
        ASSERT_NE(agent.port(), 0) << agent.output();
        const std::string get = request(
            "GET", "/index.html", "Referer: http://127.0.0.1:" + std::to_string(agent.port()) + "/\r\n");
        expectFileServed(httpExchangeAs(kNobody, agent.port(), get), kIndex);
        // Root is served beside the agent's own user; it is a third, ordinary user who gets the
        // 403.
        expectFileServed(httpExchangeAs(kRoot, agent.port(), get), kIndex);
        EXPECT_EQ(httpExchangeAs(kDaemon, agent.port(), get), kForbidden);
        // Stopping belongs to the test: a result other than 0 fails it even when the answers were
        // right.
        EXPECT_EQ(agent.stop(), 0);
    }
}

}  // namespace
}  // namespace webtest
