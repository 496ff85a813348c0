// Kept connections through the real agent program with the real plug-in and the sample update service:
// the replies the engine frames (files, its own errors) keep the connection and the next request on it is
// served; every reply the front writes itself, and every request it leaves unanswered, ends the
// connection with its bytes as they were; requests sent together are answered in order, each as it
// would be alone, however the network splits them, up to a reply that ends the connection, and what
// follows that reply is never read.
// The agent takes a port of the shared pool; these tests run under the pool's lock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "FrontFixture.h"
#include "tests/support/AgentProcess.h"

namespace webtest {
namespace {

using namespace std::chrono_literals;
using testsupport::bodyOf;
using testsupport::Client;
using testsupport::headerOf;
using testsupport::httpExchangeAs;
using testsupport::PluginAgent;
using testsupport::statusOf;

const char kUxPage[] = "<p>ux page</p>";
const testsupport::UserIds kNobody{65534, 65534};

// The Date header moves with the clock; everything else of a reply is compared as it is.
std::string withoutDate(const std::string& answer) {
    static const std::regex date("\r\nDate: [^\r]*");
    return std::regex_replace(answer, date, "");
}

class AgentFrontKeepAlive : public AgentSuite {
  protected:
    void SetUp() override {
        AgentSuite::SetUp();
        own = "Host: 127.0.0.1:" + std::to_string(port) +
              "\r\nReferer: http://127.0.0.1:" + std::to_string(port) + "/ux/index.html\r\n";
    }

    std::string get(const std::string& target, const std::string& extra = std::string()) const {
        return request("GET", target, own + extra);
    }
    std::string post(const std::string& target, const std::string& body) const {
        return request("POST", target, own + "Content-Length: " + std::to_string(body.size()) + "\r\n", body);
    }
    // The reply to one request on a connection of its own.
    std::string alone(const std::string& bytes) const {
        Client client(port);
        client.send(bytes);
        return withoutDate(client.readReply(5000ms, bytes.rfind("HEAD ", 0) == 0));
    }

    std::string own;  // Host and this server's Referer
};

TEST_F(AgentFrontKeepAlive, FileRepliesKeepTheConnectionAndTheNextRequestOnItIsServed) {
    Client client(port);
    ASSERT_TRUE(client.connected());
    client.send(get("/ux/page.html"));
    const std::string page = client.readReply();
    EXPECT_EQ(statusOf(page), 200) << page;
    EXPECT_EQ(headerOf(page, "Connection"), "keep-alive");
    EXPECT_EQ(bodyOf(page), kUxPage);

    // The engine's own error reply has a length too.
    client.send(get("/ux/missing.html"));
    const std::string missing = client.readReply();
    EXPECT_EQ(statusOf(missing), 404) << missing;
    EXPECT_EQ(headerOf(missing, "Connection"), "keep-alive");

    client.send(get("/index.html"));
    EXPECT_EQ(bodyOf(client.readReply()), "<html>front index</html>");

    // The engine's redirect has no length: the client sees its end only at the close.
    client.send(get("/ux"));
    const std::string redirect = client.readReply();
    EXPECT_EQ(statusOf(redirect), 301) << redirect;
    EXPECT_TRUE(client.ended());
}

TEST_F(AgentFrontKeepAlive, EveryReplyOfTheFrontEndsItsConnectionAndWhatFollowsIsNotRead) {
    const std::string k = "/UpdateServiceProxySkeleton/";
    const std::string upgrade =
        "Upgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    const std::string foreign = "http://127.0.0.1:8000/attack.html";
    struct Row {
        const char* kind;
        std::string bytes;
        std::string expected;  // the whole answer; empty: none
        int status;            // checked instead when the answer is not known byte for byte
    };
    const Row rows[] = {
        {"service reply", post(k + "init.svc", "domId=keep"), "", 200},
        {"unknown operation", post(k + "noSuchOperation.svc", "x=1"),
         "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html; charset=utf-8\r\n\r\nNot "
         "implemented",
         0},
        {"no Referer", request("GET", "/ux/page.html", host),
         "HTTP/1.1 500 Internal Server Error\r\nReferrer: is NULL\r\n\r\n", 0},
        {"foreign Referer", request("GET", "/ux/page.html", host + "Referer: " + foreign + "\r\n"),
         "HTTP/1.1 500 Internal Server Error\r\nReferrer: " + foreign + "\r\n\r\n", 0},
        {"bad length (the engine's 400)",
         request("POST", k + "init.svc", own + "Content-Length: 5x\r\n", "domId"), "", 400},
        {"body over 1 MiB", request("POST", k + "init.svc", own + "Content-Length: 1048577\r\n"),
         "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", 0},
        {"POST without length", request("POST", k + "init.svc", own), "", 0},
        {"unregistered web socket", request("GET", k + "noSuchEvents.ws", host + upgrade), "", 0},
        {"upgrade by POST", request("POST", k + "allEvents.ws", host + upgrade + "Content-Length: 0\r\n"), "",
         400},
        {"foreign Origin",
         request("GET", k + "allEvents.ws", host + upgrade + "Origin: http://127.0.0.1:8000\r\n"), "", 403},
    };
    // Sent in the same write: a connection kept after the reply would answer it with the page.
    const std::string next = get("/ux/page.html");
    for (const Row& row : rows) {
        Client client(port);
        ASSERT_TRUE(client.connected());
        client.send(row.bytes + next);
        const std::string answer = client.readAll();
        EXPECT_TRUE(client.ended()) << row.kind << ": the connection stays open";
        EXPECT_EQ(answer.find(kUxPage), std::string::npos) << row.kind << ": the next request was served";
        if (row.status != 0) {
            EXPECT_EQ(statusOf(answer), row.status) << row.kind << "\n" << answer;
            EXPECT_EQ(headerOf(answer, "Connection"), "close") << row.kind;
        } else {
            EXPECT_EQ(answer, row.expected) << row.kind;
        }
    }
    if (::geteuid() == 0) {
        const std::string refused = httpExchangeAs(kNobody, port, get("/ux/page.html") + next);
        EXPECT_EQ(refused,
                  "HTTP/1.1 403 Forbidden\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 0\r\n"
                  "Connection: close\r\n\r\n");
    }
}

TEST_F(AgentFrontKeepAlive, PipelinedRequestsAreAnsweredInOrderAsAloneAtEverySplit) {
    const std::string page = get("/ux/page.html");
    const std::string index = get("/index.html");
    const std::string missing = get("/ux/missing.html");
    const std::string head = request("HEAD", "/ux/page.html", own);
    // A body in the middle: its bytes are the request's, not the start of the next one.
    const std::string withBody = post("/ux/page.html", "a=1&b=2");
    // The last one asks for the close, so that the whole answer ends there.
    const std::string last = get("/index.html", "Connection: close\r\n");
    const std::vector<std::vector<std::string>> sequences = {
        {page, last},
        {missing, head, last},
        {page, index, missing, head, withBody, page, missing, index, head, last},
    };
    for (const auto& sequence : sequences) {
        std::string bytes;
        std::string expected;
        for (const std::string& one : sequence) {
            bytes += one;
            const std::string reply = alone(one);
            ASSERT_NE(statusOf(reply), 0) << one;
            expected += reply;
        }
        for (size_t split = 1; split < bytes.size(); ++split) {
            Client client(port);
            ASSERT_TRUE(client.connected());
            client.send(bytes.substr(0, split));
            // Long enough for the first part to reach the server on its own most of the time.
            std::this_thread::sleep_for(std::chrono::microseconds(300));
            client.send(bytes.substr(split));
            const std::string answer = withoutDate(client.readAll());
            ASSERT_EQ(answer, expected) << sequence.size() << " requests split at " << split;
        }
    }
}

// A head the engine refuses (400, 413), or the front's 413, ends the connection: nothing sent after it is
// read, not even a request that a looser reading of the head would find in its body, and no header a
// looser reading would leave unread (an Origin) decides anything.
TEST_F(AgentFrontKeepAlive, NothingAfterABadRequestOrA413IsRead) {
    const std::string page = get("/ux/page.html");
    const std::string bad = "get / HTTP/1.1\r\n\r\n";
    const std::string overBuffer =
        "GET /ux/page.html HTTP/1.1\r\nX-Pad: " + std::string(17000, 'p') + "\r\n\r\n";
    // The body bytes after the head hold a whole request: they are the refused body's, never a request.
    const std::string tooLarge =
        request("POST", "/UpdateServiceProxySkeleton/init.svc", own + "Content-Length: 1048577\r\n");
    // A POST to a file with this length; the page request sent after it is its body (or, read loosely,
    // a second request).
    const auto postLength = [&](const std::string& lengths) {
        return request("POST", "/ux/page.html", own + lengths);
    };
    std::string fillers;
    for (int i = 0; i < 80; ++i) fillers += "X-Filler-" + std::to_string(i) + ": v\r\n";
    std::string fillers63;
    for (int i = 0; i < 63; ++i) fillers63 += "X-Filler-" + std::to_string(i) + ": v\r\n";
    const std::string upgrade =
        "Upgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    const std::string foreignOrigin = "Origin: http://evil.example\r\n";
    const std::string events = "/UpdateServiceProxySkeleton/allEvents.ws";
    struct Row {
        const char* kind;
        std::string before;  // answered first, on the kept connection
        std::string ending;
        int status;
    } rows[] = {
        {"400", page, bad, 400},
        // Heads that parse, of HTTP/1.1, which keep-alive alone would keep.
        {"400 of a target not beginning with /", page, "GET relative HTTP/1.1\r\n\r\n", 400},
        {"400 of an encoded NUL", "", get("/ux/page.html%00.txt"), 400},
        {"413 of the engine", page, overBuffer, 413},
        {"413 of the front", "", tooLarge, 413},
        // Lengths that are no plain count of digits, and lengths said twice.
        {"400 of +100", page, postLength("Content-Length: +100\r\n"), 400},
        {"400 of -0", page, postLength("Content-Length: -0\r\n"), 400},
        {"400 of +0", "", postLength("Content-Length: +0\r\n"), 400},
        {"400 of 1e3", "", postLength("Content-Length: 1e3\r\n"), 400},
        {"400 of 0x10", "", postLength("Content-Length: 0x10\r\n"), 400},
        {"400 of an empty length", "", postLength("Content-Length: \r\n"), 400},
        {"400 of a length past 64 bits", "", postLength("Content-Length: 99999999999999999999\r\n"), 400},
        {"400 of a list of lengths", "", postLength("Content-Length: 5, 5\r\n"), 400},
        {"400 of two lengths", page, postLength("Content-Length: 0\r\nContent-Length: 100\r\n"), 400},
        {"400 of the same length twice", "", postLength("Content-Length: 0\r\ncontent-length: 0\r\n"), 400},
        // Lines the head is not made of.
        {"400 of a folded line", page, get("/ux/page.html", "X-A: a\r\n b\r\n"), 400},
        {"400 of a NUL in a value", page, get("/ux/page.html", std::string("X-A: a\0b\r\n", 10)), 400},
        {"400 of a bare CR", page, get("/ux/page.html", "X-A: a\rReferer: http://evil.example/\r\n"), 400},
        {"400 of a blank before the colon", "", get("/ux/page.html", "X-A : a\r\n"), 400},
        {"400 of a line without colon", "", get("/ux/page.html", "X-A a\r\n"), 400},
        {"400 of 65 headers", page, get("/ux/page.html", fillers63), 400},
        // A foreign Origin where a loose reader stops before it: never a 101.
        {"400 of a foreign Origin after 80 headers", "",
         request("GET", events, own + upgrade + fillers + foreignOrigin), 400},
        {"400 of a foreign Origin after a folded line", "",
         request("GET", events, own + upgrade + "X-A: a\r\n\tb\r\n" + foreignOrigin), 400},
    };
    for (const Row& row : rows) {
        const std::string ending = withoutDate(testsupport::httpExchange(port, row.ending));
        if (statusOf(ending) != row.status || headerOf(ending, "Connection") != "close") {
            ADD_FAILURE() << row.kind << ": not a " << row.status << " that ends the connection\n" << ending;
            continue;
        }
        const std::string expected = (row.before.empty() ? std::string() : alone(row.before)) + ending;
        Client client(port);
        ASSERT_TRUE(client.connected());
        client.send(row.before + row.ending + page);
        EXPECT_EQ(withoutDate(client.readAll()), expected) << row.kind;
        EXPECT_TRUE(client.ended()) << row.kind;
    }
}

}  // namespace
}  // namespace webtest
