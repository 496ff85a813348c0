// The route table through the real agent program with the real plug-in and the sample update service:
// each URI shape, asked with no Referer, a foreign one, this server's own and as a typed navigation, gets
// the answer of its route. A service call needs this server's Referer however its path ends (the shapes
// that once slipped through as web socket paths among them); only an upgrade on the web socket route
// goes without one.
// The agent takes a port of the shared pool; these tests run under the pool's lock.
#include <gtest/gtest.h>

#include <string>

#include "FrontFixture.h"
#include "tests/support/AgentProcess.h"

namespace webtest {
namespace {

using testsupport::Client;
using testsupport::PluginAgent;
using testsupport::statusOf;

const char kMissingReferer[] = "HTTP/1.1 500 Internal Server Error\r\nReferrer: is NULL\r\n\r\n";
const char kNotImplemented[] =
    "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html; charset=utf-8\r\n\r\nNot implemented";
const char kUxIndex[] = "<html>ux index</html>";

// What came back, and so which way the request went.
enum class Answer {
    MissingReferer,  // refused: "Referrer: is NULL"
    ForeignReferer,  // refused: 500 with the Referer echoed
    ServiceReply,    // service proxy: the update service's 200 JSON with status code 0
    NotImplemented,  // service proxy: a key the catalogue does not hold
    Switching,       // web socket manager: the socket opened (101)
    Nothing,         // web socket manager: no handshake asked for or no listener, closed without a byte
    Page,            // resource storage: the file
    NotFound,        // resource storage: the engine's 404
};

const char* nameOf(Answer answer) {
    switch (answer) {
        case Answer::MissingReferer:
            return "Referrer: is NULL";
        case Answer::ForeignReferer:
            return "foreign Referer echoed";
        case Answer::ServiceReply:
            return "service reply";
        case Answer::NotImplemented:
            return "Not implemented";
        case Answer::Switching:
            return "101";
        case Answer::Nothing:
            return "nothing";
        case Answer::Page:
            return "the page";
        case Answer::NotFound:
            return "404";
    }
    return "?";
}

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool matches(Answer expected, const std::string& answer, const std::string& sentReferer) {
    switch (expected) {
        case Answer::MissingReferer:
            return answer == kMissingReferer;
        case Answer::ForeignReferer:
            return answer == "HTTP/1.1 500 Internal Server Error\r\nReferrer: " + sentReferer + "\r\n\r\n";
        case Answer::ServiceReply:
            return startsWith(answer, "HTTP/1.1 200 OK\r\n") &&
                   answer.find("Content-Type: text/json") != std::string::npos &&
                   answer.find("\"statuscode\":\"0\"") != std::string::npos;
        case Answer::NotImplemented:
            return answer == kNotImplemented;
        case Answer::Switching:
            return startsWith(answer, "HTTP/1.1 101 Switching Protocols\r\n");
        case Answer::Nothing:
            return answer.empty();
        case Answer::Page:
            return startsWith(answer, "HTTP/1.1 200 OK\r\n") && testsupport::bodyOf(answer) == kUxIndex;
        case Answer::NotFound:
            return statusOf(answer) == 404;
    }
    return false;
}

class AgentFrontRoutes : public AgentSuite {
  protected:
    static void SetUpTestSuite() {
        // A file whose name holds ".ws": its path goes to the web socket manager, never to the file.
        startAgent({{"ux/index.html", kUxIndex}, {"ux/x.ws.html", "<p>not to be served</p>"}});
    }

    // What the server answers: the head (which may open a web socket that stays open), and for anything
    // but a 101 the rest of the reply.
    static std::string exchange(const std::string& bytes) {
        Client client(agent->port());
        if (!client.connected() || !client.send(bytes)) return "<no connection>";
        const std::string head = client.readHead();
        if (startsWith(head, "HTTP/1.1 101 ")) return head;
        const std::string length = testsupport::headerOf(head, "Content-Length");
        if (testsupport::headerOf(head, "Connection") == "keep-alive" && !length.empty())
            return head + client.readExactly(std::stoul(length));
        return head + client.readAll();
    }
};

TEST_F(AgentFrontRoutes, EachShapeGetsTheVerdictOfItsRoute) {
    const std::string own = std::to_string(port);
    const std::string host = "Host: 127.0.0.1:" + own + "\r\n";
    const std::string upgrade =
        "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Version: 13\r\n";
    const std::string ownReferer = "http://127.0.0.1:" + own + "/ux/index.html";
    // A page of another origin on this server's port: a rebound host name.
    const std::string foreignReferer = "http://evil.example:" + own + "/attack.html";
    const std::string typed = "Sec-Fetch-Site: none\r\nSec-Fetch-Mode: navigate\r\n";

    using A = Answer;
    struct Row {
        const char* method;
        std::string target;
        bool upgrade;
        // No Referer, the foreign one, this server's own, and a typed navigation (a GET without Referer).
        Answer none, foreign, ownOrigin, typedNavigation;
    };
    const std::string k = "/UpdateServiceProxySkeleton/";
    const Row rows[] = {
        // Service calls: ".svc" anywhere wins, whatever follows it.
        {"POST", k + "init.svc", false, A::MissingReferer, A::ForeignReferer, A::ServiceReply,
         A::MissingReferer},
        {"POST", k + "init.svc.ws", false, A::MissingReferer, A::ForeignReferer, A::ServiceReply,
         A::MissingReferer},
        {"POST", k + "init.svc%2ews", false, A::MissingReferer, A::ForeignReferer, A::ServiceReply,
         A::MissingReferer},
        {"POST", k + "init.svc;.ws", false, A::MissingReferer, A::ForeignReferer, A::ServiceReply,
         A::MissingReferer},
        // The key is taken from the last two segments: "init.svc/.ws" names no operation.
        {"POST", k + "init.svc/.ws", false, A::MissingReferer, A::ForeignReferer, A::NotImplemented,
         A::MissingReferer},
        {"POST", k + "init.svc.WS", false, A::MissingReferer, A::ForeignReferer, A::ServiceReply,
         A::MissingReferer},
        {"GET", k + "init.svc.ws?x=1", false, A::MissingReferer, A::ForeignReferer, A::ServiceReply,
         A::MissingReferer},
        // Upgrade headers do not make a service call a web socket.
        {"POST", k + "init.svc.ws", true, A::MissingReferer, A::ForeignReferer, A::ServiceReply,
         A::MissingReferer},
        // The web socket manager: an upgrade needs no Referer (its Origin is screened instead); a request
        // there that asks for none needs this server's Referer.
        {"GET", k + "allEvents.ws", true, A::Switching, A::Switching, A::Switching, A::Switching},
        {"GET", k + "allEvents.ws", false, A::MissingReferer, A::ForeignReferer, A::Nothing,
         A::MissingReferer},
        {"GET", "/ux/x.ws.html", false, A::MissingReferer, A::ForeignReferer, A::Nothing, A::MissingReferer},
        // Resource storage: ".SVC" in capitals is no service call; typed navigation passes here only.
        {"GET", k + "init.SVC", false, A::MissingReferer, A::ForeignReferer, A::NotFound, A::NotFound},
        {"GET", "/ux/index.html", false, A::MissingReferer, A::ForeignReferer, A::Page, A::Page},
    };
    const std::string body = "domId=route";
    for (const Row& row : rows) {
        const std::string method = row.method;
        const std::string extra = row.upgrade ? upgrade : std::string();
        auto send = [&](const std::string& headers, const std::string& requestMethod) {
            const bool post = requestMethod == "POST";
            const std::string length = post ? "Content-Length: " + std::to_string(body.size()) + "\r\n" : "";
            return exchange(request(requestMethod, row.target, host + extra + headers + length,
                                    post ? body : std::string()));
        };
        const struct {
            const char* column;
            std::string answer;
            Answer expected;
            std::string referer;
        } cells[] = {
            {"no Referer", send("", method), row.none, ""},
            {"foreign Referer", send("Referer: " + foreignReferer + "\r\n", method), row.foreign,
             foreignReferer},
            {"own Referer", send("Referer: " + ownReferer + "\r\n", method), row.ownOrigin, ownReferer},
            {"typed navigation", send(typed, "GET"), row.typedNavigation, ""},
        };
        for (const auto& cell : cells) {
            EXPECT_TRUE(matches(cell.expected, cell.answer, cell.referer))
                << method << " " << row.target << (row.upgrade ? " (upgrade)" : "") << ", " << cell.column
                << ": expected " << nameOf(cell.expected) << ", got\n"
                << cell.answer.substr(0, 400);
        }
    }
}

}  // namespace
}  // namespace webtest
