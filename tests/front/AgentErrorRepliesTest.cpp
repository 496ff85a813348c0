// The engine's error replies through the real agent program with the real plug-in: once a request passed
// every screening check, the engine's own reply (404, 416, 505) reaches the client as the engine writes
// it; a head the engine cannot read (413 over the buffer, 400) passes the caller check alone. A request
// that fails a check still gets the front's refusal, never the engine's error.
// The agent takes a port of the shared pool; these tests run under the pool's lock.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <string>

#include "FrontFixture.h"
#include "tests/support/AgentProcess.h"

namespace webtest {
namespace {

using testsupport::headerOf;
using testsupport::httpExchangeAs;
using testsupport::PluginAgent;
using testsupport::statusOf;

const char kMissingReferer[] = "HTTP/1.1 500 Internal Server Error\r\nReferrer: is NULL\r\n\r\n";
const char kForbidden[] =
    "HTTP/1.1 403 Forbidden\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 0\r\nConnection: "
    "close\r\n\r\n";
const testsupport::UserIds kNobody{65534, 65534};

std::string foreignRefusal(const std::string& referer) {
    return "HTTP/1.1 500 Internal Server Error\r\nReferrer: " + referer + "\r\n\r\n";
}

// An error reply as the engine writes it: "Error N: reason", a line feed and the detail as its body. It
// keeps the connection of an HTTP/1.1 request, except after a head the engine could not read.
std::string engineError(int status, const std::string& reason, const std::string& detail,
                        const std::string& connection = "keep-alive") {
    const std::string body = "Error " + std::to_string(status) + ": " + reason + "\n" + detail;
    return "HTTP/1.1 " + std::to_string(status) + " " + reason +
           "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: " + connection + "\r\n\r\n" + body;
}

class AgentFrontErrors : public AgentSuite {
  protected:
    void SetUp() override {
        AgentSuite::SetUp();
        ownReferer = "http://127.0.0.1:" + std::to_string(port) + "/ux/index.html";
        foreignReferer = "http://127.0.0.1:8000/attack.html";
    }

    std::string get(const std::string& target, const std::string& headers) const {
        return httpExchange(
            port, request("GET", target, "Host: 127.0.0.1:" + std::to_string(port) + "\r\n" + headers));
    }
    std::string withReferer(const std::string& referer) const { return "Referer: " + referer + "\r\n"; }

    std::string ownReferer;
    std::string foreignReferer;
};

TEST_F(AgentFrontErrors, AMissingFileIsAnswered404OnceScreened) {
    const std::string notFound = engineError(404, "Not Found", "File not found");
    EXPECT_EQ(get("/ux/missing.html", withReferer(ownReferer)), notFound);
    EXPECT_EQ(get("/ux/missing.html", "Sec-Fetch-Site: none\r\nSec-Fetch-Mode: navigate\r\n"), notFound);
    // Refused as before: the 404 is no way round the Referer rule.
    EXPECT_EQ(get("/ux/missing.html", ""), kMissingReferer);
    EXPECT_EQ(get("/ux/missing.html", withReferer(foreignReferer)), foreignRefusal(foreignReferer));
}

TEST_F(AgentFrontErrors, ARangePastTheEndIsAnswered416OnceScreened) {
    // ux/page.html holds 14 bytes; the range starts past them.
    const std::string range = "Range: bytes=100-200\r\n";
    const std::string answer = get("/ux/page.html", withReferer(ownReferer) + range);
    EXPECT_EQ(statusOf(answer), 416) << answer;
    EXPECT_EQ(headerOf(answer, "Content-Range"), "bytes */14") << answer;
    EXPECT_EQ(get("/ux/page.html", range), kMissingReferer);
    EXPECT_EQ(get("/ux/page.html", withReferer(foreignReferer) + range), foreignRefusal(foreignReferer));
}

TEST_F(AgentFrontErrors, AnHttpVersionTheEngineDoesNotSpeakIsAnswered505OnceScreened) {
    auto send = [&](const std::string& headers) {
        return httpExchange(port, "GET /ux/page.html HTTP/1.2\r\nHost: 127.0.0.1\r\n" + headers + "\r\n");
    };
    EXPECT_EQ(statusOf(send(withReferer(ownReferer))), 505);
    EXPECT_EQ(send(""), kMissingReferer);
    EXPECT_EQ(send(withReferer(foreignReferer)), foreignRefusal(foreignReferer));
}

TEST_F(AgentFrontErrors, AHeadTheEngineCannotReadIsAnsweredByTheEngine) {
    // Over the 16 384-byte buffer: nothing of it was parsed, so there is no Referer to look at.
    const std::string start = "GET /ux/page.html HTTP/1.1\r\nReferer: " + ownReferer + "\r\nX-Pad: ";
    const std::string overBuffer = start + std::string(16385 - start.size() - 4, 'p') + "\r\n\r\n";
    EXPECT_EQ(httpExchange(port, overBuffer), engineError(413, "Request Too Large", "", "close"));
    const std::string withoutReferer =
        "GET /ux/page.html HTTP/1.1\r\nX-Pad: " + std::string(20000, 'p') + "\r\n\r\n";
    EXPECT_EQ(httpExchange(port, withoutReferer), engineError(413, "Request Too Large", "", "close"));
    // A head that does not parse.
    EXPECT_EQ(statusOf(httpExchange(port, "BREW /pot HTTP/1.1\r\n\r\n")), 400);
}

// The engine's error replies on one kept connection, each answered at once: a reply whose head and body
// left in two writes, on a socket that waits to fill a segment while an earlier one is unacknowledged,
// waited for the client's delayed acknowledgement (about 40 ms) from the second reply on. The bound is
// far above a slow machine's time and below that wait.
TEST_F(AgentFrontErrors, ErrorRepliesOnAKeptConnectionLeaveAtOnce) {
    const std::string own = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n" + withReferer(ownReferer);
    const std::string missing = request("GET", "/ux/missing.html", own);
    const std::string pastTheEnd = request("GET", "/ux/page.html", own + "Range: bytes=100-200\r\n");
    const std::string version = "GET /ux/page.html HTTP/1.2\r\n" + own + "Connection: keep-alive\r\n\r\n";
    const struct {
        const char* kind;
        const std::string& bytes;
        int status;
    } rows[] = {
        {"404", missing, 404},    {"404", missing, 404}, {"404", missing, 404},
        {"416", pastTheEnd, 416}, {"505", version, 505}, {"404 after them", missing, 404},
    };
    testsupport::Client client(port);
    ASSERT_TRUE(client.connected());
    for (const auto& row : rows) {
        const auto began = std::chrono::steady_clock::now();
        ASSERT_TRUE(client.send(row.bytes)) << row.kind;
        const std::string reply = client.readReply(std::chrono::milliseconds(2000));
        const auto took = std::chrono::steady_clock::now() - began;
        ASSERT_EQ(statusOf(reply), row.status) << row.kind << "\n" << reply;
        ASSERT_EQ(headerOf(reply, "Connection"), "keep-alive") << row.kind;
        EXPECT_LT(took, std::chrono::milliseconds(20))
            << row.kind << " took " << std::chrono::duration_cast<std::chrono::microseconds>(took).count()
            << " us";
    }
}

TEST_F(AgentFrontErrors, AnotherUsersRequestGetsTheCallerRefusalNotTheError) {
    if (::geteuid() != 0) GTEST_SKIP() << "switching users needs root";
    const std::string referer = withReferer(ownReferer);
    EXPECT_EQ(httpExchangeAs(kNobody, port, request("GET", "/ux/missing.html", referer)), kForbidden);
    EXPECT_EQ(
        httpExchangeAs(kNobody, port, request("GET", "/ux/page.html", referer + "Range: bytes=100-\r\n")),
        kForbidden);
    EXPECT_EQ(
        httpExchangeAs(kNobody, port, "GET / HTTP/1.1\r\nX-Pad: " + std::string(20000, 'p') + "\r\n\r\n"),
        kForbidden);
    EXPECT_EQ(httpExchangeAs(kNobody, port, "BREW /pot HTTP/1.1\r\n\r\n"), kForbidden);
}

}  // namespace
}  // namespace webtest
