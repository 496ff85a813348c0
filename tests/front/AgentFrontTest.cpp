// The web front through the real agent program with the real plug-in: the own-origin rule for Referer,
// typed navigation and web socket Origin, POST bodies and their bound, static files and the caller check
// with client processes of other users.
// The agent takes a port of the shared pool; these tests run under the pool's lock.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FrontFixture.h"
#include "tests/support/AgentProcess.h"

namespace webtest {
namespace {

const char kMissingReferer[] = "HTTP/1.1 500 Internal Server Error\r\nReferrer: is NULL\r\n\r\n";
// The engine's 400 for a POST head whose length is no length: such a head never reaches the front.
const char kBadContentLength[] =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: 56\r\nConnection: close\r\n\r\n"
    "Error 400: Bad Request\nCannot parse HTTP request: [POST]";
const char kHtmlHead[] =
    "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html; charset=utf-8\r\n\r\n";
const char kForbidden[] =
    "HTTP/1.1 403 Forbidden\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 0\r\nConnection: "
    "close\r\n\r\n";
const char kIndex[] = "<html>front index</html>";
using testsupport::ClientSocket;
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
    EXPECT_EQ(answer.substr(answer.size() - std::min(answer.size(), body.size())), body) << answer;
}

// The service proxy's session error, as the engine's JSON coding writes it: a 500 whose Content-Length
// is the body's length.
void expectSessionError(const std::string& answer, const std::string& reason) {
    const std::string prefix = "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\nContent-Length: ";
    ASSERT_TRUE(startsWith(answer, prefix)) << reason << "\n" << answer;
    const size_t headEnd = answer.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos) << reason;
    const std::string body = answer.substr(headEnd + 4);
    EXPECT_EQ(answer.substr(0, headEnd + 4),
              prefix + std::to_string(body.size()) + "\r\nContent-Type: text/json; charset=utf-8\r\n\r\n")
        << reason;
    EXPECT_NE(body.find("Unknown or expired session"), std::string::npos) << reason << "\n" << body;
}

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

class AgentFrontTest : public AgentSuite {
  protected:
    std::string referer() const {
        return "Referer: http://127.0.0.1:" + std::to_string(port) + "/index.html\r\n";
    }
    std::string get(const std::string& target, const std::string& headers) const {
        return httpExchange(port, request("GET", target, headers));
    }
};

// Shapes of an address that is not this server's own origin, though each names this machine, this port
// or both; own is the port the agent serves. As a Referer each gets a path, as an Origin none.
std::vector<std::string> foreignAuthorities(const std::string& own, int port) {
    return {
        "localhost:" + own,  // Chromium tries [::1] first, which another account may hold
        "127.0.0.2:" + own,  // another loopback address: another account may bind it on this port
        "127.1.2.3:" + own,
        "127.255.255.254:" + own,
        "[::1]:" + own,
        "[::ffff:127.0.0.1]:" + own,
        "127.0.0.1:" + std::to_string(port + 1),  // another server of this machine
        "127.0.0.1:8000",
        "127.0.0.1",  // no port
        "localhost",
        "127.0.0.1:" + own + "x",  // the port with trailing text
        "127.0.0.1:" + own + "1",
        "127.0.0.1:0" + own,
        "127.0.0.1.:" + own,  // trailing dot
        "localhost.:" + own,
        "LOCALHOST:" + own,  // letter case
        "127.1:" + own,      // short and numeric forms of 127.0.0.1
        "2130706433:" + own,
        "0x7f000001:" + own,
        "127.0.0.01:" + own,
        "127.0.0.1:" + own + "@evil.example",  // userinfo: the host is what follows '@'
        "evil@127.0.0.1:" + own,
        "127.0.0.1.evil.example:" + own,
        "localhost.evil.example",
    };
}

TEST_F(AgentFrontTest, RefererTable) {
    const std::string own = std::to_string(port);
    struct Row {
        std::string referer;
        bool served;
    };
    std::vector<Row> rows = {
        {"", false},
        {"http://127.0.0.1:" + own + "/ux/page.html", true},
        {"http://127.0.0.1:" + own, true},
        {"HTTP://127.0.0.1:" + own + "/", false},  // uppercase scheme
        {"https://127.0.0.1:" + own + "/", false},
    };
    for (const std::string& authority : foreignAuthorities(own, port))
        rows.push_back({"http://" + authority + "/ux/page.html", false});
    for (const Row& row : rows) {
        const std::string headers = row.referer.empty() ? std::string() : "Referer: " + row.referer + "\r\n";
        const std::string answer = get("/index.html", "Host: 127.0.0.1\r\n" + headers);
        if (row.served) {
            expectFileServed(answer, kIndex);
        } else if (row.referer.empty()) {
            EXPECT_EQ(answer, kMissingReferer);
        } else {
            EXPECT_EQ(answer, "HTTP/1.1 500 Internal Server Error\r\nReferrer: " + row.referer + "\r\n\r\n");
        }
    }
}

TEST_F(AgentFrontTest, TypedNavigationAndNearMisses) {
    const std::string own = std::to_string(port);
    const std::string host = "Host: 127.0.0.1:" + own + "\r\n";
    const std::string pair = "Sec-Fetch-Site: none\r\nSec-Fetch-Mode: navigate\r\n";
    expectFileServed(get("/index.html", host + pair), kIndex);
    EXPECT_EQ(get("/index.html", host + "Sec-Fetch-Mode: navigate\r\n"), kMissingReferer);
    EXPECT_EQ(get("/index.html", host + "Sec-Fetch-Site: none\r\n"), kMissingReferer);
    std::vector<std::string> others = foreignAuthorities(own, port);
    others.push_back("evil.example:" + own);
    for (const std::string& other : others) {
        // localhost:PORT itself is redirected (TypedLocalhostAddressIsRedirectedToTheOwnOrigin).
        if (other == "localhost:" + own) continue;
        EXPECT_EQ(get("/index.html", "Host: " + other + "\r\n" + pair), kMissingReferer) << other;
    }
    EXPECT_EQ(get("/UpdateServiceProxySkeleton/init.svc", host + pair), kMissingReferer);
}

// A person who types localhost:PORT lands on the same path (as the engine normalised it) and query on
// http://127.0.0.1:PORT, built from the agent's own port, never from the request's Host; then the
// interface is served there. Only a
// typed navigation to a file is sent on: with a Referer, without the pair, or to a service call it is
// refused as any foreign request.
TEST_F(AgentFrontTest, TypedLocalhostAddressIsRedirectedToTheOwnOrigin) {
    const std::string own = std::to_string(port);
    const std::string origin = "http://127.0.0.1:" + own;
    const std::string localhost = "Host: localhost:" + own + "\r\n";
    const std::string pair = "Sec-Fetch-Site: none\r\nSec-Fetch-Mode: navigate\r\n";
    const auto redirect = [](const std::string& location) {
        return "HTTP/1.1 307 Temporary Redirect\r\nLocation: " + location +
               "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    };
    struct Row {
        std::string target;
        std::string location;
    };
    const Row rows[] = {
        {"/", origin + "/"},
        {"/ux/page.html", origin + "/ux/page.html"},
        {"/ux/page.html?lang=de&x=%41", origin + "/ux/page.html?lang=de&x=%41"},
        {"/missing.html", origin + "/missing.html"},
        {"//evil.example/", origin + "/evil.example/"},  // a path on the own origin, never a host
        {"/@evil.example", origin + "/@evil.example"},
        {"/a%20b%0d%0aSet-Cookie:x", origin + "/a%20b%0D%0ASet-Cookie:x"},  // no header line is added
        {"/ux/../index.html", origin + "/ux//index.html"},  // the path as the engine normalised it
    };
    for (const Row& row : rows) {
        const std::string answer = get(row.target, localhost + pair);
        EXPECT_EQ(answer, redirect(row.location)) << row.target;
    }
    // A Host header can say anything: the target is never built from it.
    EXPECT_EQ(get("/ux/page.html", "Host: localhost:" + own + "\r\nHost: evil.example\r\n" + pair),
              redirect(origin + "/ux/page.html"));

    // Following the redirect as the browser does (the same pair, no Referer) serves the page.
    expectFileServed(get("/ux/page.html", "Host: 127.0.0.1:" + own + "\r\n" + pair), "<p>ux page</p>");

    EXPECT_EQ(get("/ux/page.html", localhost + "Sec-Fetch-Mode: navigate\r\n"), kMissingReferer);
    EXPECT_EQ(get("/ux/page.html", localhost + "Sec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: navigate\r\n"),
              kMissingReferer);
    EXPECT_EQ(get("/UpdateServiceProxySkeleton/init.svc", localhost + pair), kMissingReferer);
    EXPECT_EQ(
        httpExchange(port, request("POST", "/ux/page.html", localhost + pair + "Content-Length: 0\r\n")),
        kMissingReferer);
    const std::string referer = "http://localhost:" + own + "/ux/index.html";
    EXPECT_EQ(get("/ux/page.html", localhost + pair + "Referer: " + referer + "\r\n"),
              "HTTP/1.1 500 Internal Server Error\r\nReferrer: " + referer + "\r\n\r\n");
}

TEST_F(AgentFrontTest, WebSocketUpgradesOpenForThisServersOwnOriginOrNone) {
    const std::string own = std::to_string(port);
    EXPECT_TRUE(startsWith(upgradeAnswer(port, webSocketUpgrade(kEventsPath)), kSwitching));
    struct Row {
        std::string origin;
        bool opens;
    };
    std::vector<Row> rows = {
        {"http://127.0.0.1:" + own, true},
        {"http://127.0.0.1:" + own + "/", false},  // an Origin has no
                                                   // path
        {"HTTP://127.0.0.1:" + own, false},        // uppercase scheme
        {"https://127.0.0.1:" + own, false},
        {"http://evil.example", false},
        {"null", false},
    };
    for (const std::string& authority : foreignAuthorities(own, port))
        rows.push_back({"http://" + authority, false});
    for (const Row& row : rows) {
        const std::string answer =
            upgradeAnswer(port, webSocketUpgrade(kEventsPath, "Origin: " + row.origin + "\r\n"));
        if (row.opens) {
            EXPECT_TRUE(startsWith(answer, kSwitching)) << row.origin << ": " << answer;
        } else {
            EXPECT_EQ(answer, kForbidden) << row.origin;
        }
    }
}

TEST_F(AgentFrontTest, PostBodies) {
    // An unknown key with a known context answers "Not implemented"; a "sessionId" that names no
    // context answers the session error. Which one comes back shows what parameters the proxy saw.
    const std::string target = "/H4Test/unknownKey.svc";
    const std::string nulBody = std::string("x=1") + '\0' + "&sessionId=nope";
    struct Row {
        const char* reason;
        std::string target;
        std::string body;
        bool sessionError;
    };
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
    for (const char* value : {"14x", "-14", "+14"}) {
        EXPECT_EQ(
            httpExchange(port, request("POST", "/H4Test/unknownKey.svc",
                                       referer() + "Content-Length: " + value + "\r\n", "sessionId=nope")),
            kBadContentLength)
            << value;
    }
    EXPECT_EQ(httpExchange(port, request("POST", "/H4Test/unknownKey.svc", referer(), "")), "");
}

// A line of /proc/<pid>/status ("VmRSS", "VmHWM") in KiB; -1 when it cannot be read.
long statusKiB(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, field.size() + 1, field + ":") == 0)
            return std::atol(line.c_str() + field.size() + 1);
    }
    return -1;
}

const char kBodyTooLarge[] =
    "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

TEST_F(AgentFrontTest, AGibibyteDeclarationFromAStreamingSenderIsRefusedAtOnce) {
    const long residentBefore = statusKiB(agent->pid(), "VmRSS");
    const long peakBefore = statusKiB(agent->pid(), "VmHWM");
    ASSERT_GT(residentBefore, 0);

    const int fd = connectLoopback(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, request("POST", "/UpdateServiceProxySkeleton/init.svc",
                                    referer() + "Content-Length: 1073741824\r\n", "domId=")));
    // Body bytes go out as fast as the connection takes them until the answer can be read; bounded by
    // the declared size and by time.
    const std::string chunk(64 * 1024, 'x');
    size_t streamed = 0;
    std::string answer;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (streamed < (size_t{1} << 30) && std::chrono::steady_clock::now() < deadline) {
        pollfd waiting{fd, POLLIN | POLLOUT, 0};
        if (::poll(&waiting, 1, 1000) <= 0) continue;
        if (waiting.revents & (POLLIN | POLLHUP | POLLERR)) {
            answer = readUntilClosed(fd);
            break;
        }
        const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) streamed += static_cast<size_t>(n);
    }
    ::close(fd);
    EXPECT_EQ(answer, kBodyTooLarge);
    // What the sender got out before the answer is what the socket buffers hold, nowhere near the size.
    EXPECT_LT(streamed, size_t{64} << 20) << streamed << " bytes streamed before the answer";

    const long residentAfter = statusKiB(agent->pid(), "VmRSS");
    const long peakAfter = statusKiB(agent->pid(), "VmHWM");
    EXPECT_LT(residentAfter - residentBefore, 16 * 1024)
        << residentBefore << " KiB before, " << residentAfter;
    EXPECT_LT(peakAfter - peakBefore, 16 * 1024) << peakBefore << " KiB peak before, " << peakAfter;

    // The agent goes on serving: a call of the interface with its session reply.
    const std::string call = httpExchange(port, request("POST", "/UpdateServiceProxySkeleton/init.svc",
                                                        referer() + "Content-Length: 9\r\n", "domId=abc"));
    EXPECT_TRUE(startsWith(call, "HTTP/1.1 200 OK\r\n")) << call;
    EXPECT_NE(call.find("\"domid\":\"abc\""), std::string::npos) << call;
}

// The head is judged on its own: each refusal comes while not one byte of the declared body was sent,
// and the connection ends with it.
TEST_F(AgentFrontTest, HeadsAreRefusedBeforeAnyOfTheirBody) {
    const std::string call = "/UpdateServiceProxySkeleton/init.svc";
    const std::string withinBound = "Content-Length: 1048576\r\n";
    struct Row {
        const char* reason;
        std::string headers;
        std::string answer;
    };
    const Row rows[] = {
        {"no Referer", withinBound, kMissingReferer},
        {"a foreign Referer", "Referer: http://evil.example/\r\n" + withinBound,
         "HTTP/1.1 500 Internal Server Error\r\nReferrer: http://evil.example/\r\n\r\n"},
        {"one byte over the bound", referer() + "Content-Length: 1048577\r\n", kBodyTooLarge},
        {"a length that is no length", referer() + "Content-Length: 5x\r\n", kBadContentLength},
    };
    for (const Row& row : rows) {
        const int fd = connectLoopback(port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendAll(fd, request("POST", call, row.headers)));
        const auto began = std::chrono::steady_clock::now();
        EXPECT_EQ(readUntilClosed(fd, std::chrono::milliseconds(3000)), row.answer) << row.reason;
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(1500)) << row.reason;
        ::close(fd);
    }
    if (::geteuid() != 0) GTEST_SKIP() << "a caller of another user needs root";
    // Another user's head alone, within the bound and with this server's Referer.
    EXPECT_EQ(httpExchangeAs(kNobody, port, request("POST", call, referer() + withinBound)), kForbidden);
}

// A body the network delivers in many small pieces, the first ones with the head, reaches the update
// service whole: init echoes its domId.
TEST_F(AgentFrontTest, ABodyInManyPiecesReachesTheServiceIntact) {
    struct Row {
        size_t valueLength;
        size_t piece;
    };
    for (const Row row : {Row{300, 1}, Row{100 * 1024, 1024}}) {
        std::string value;
        for (size_t i = 0; value.size() < row.valueLength; ++i) value += static_cast<char>('a' + i % 26);
        const std::string body = "domId=" + value;
        const int fd = connectLoopback(port);
        ASSERT_GE(fd, 0);
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        ASSERT_TRUE(sendAll(fd, request("POST", "/UpdateServiceProxySkeleton/init.svc",
                                        referer() + "Content-Length: " + std::to_string(body.size()) + "\r\n",
                                        body.substr(0, 3))));
        for (size_t at = 3; at < body.size(); at += row.piece) {
            ASSERT_TRUE(sendAll(fd, body.substr(at, row.piece)));
            if ((at / row.piece) % 20 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const std::string answer = readUntilClosed(fd, std::chrono::milliseconds(10000));
        ::close(fd);
        EXPECT_TRUE(startsWith(answer, "HTTP/1.1 200 OK\r\n")) << answer.substr(0, 300);
        EXPECT_NE(answer.find("\"domid\":\"" + value + "\""), std::string::npos)
            << row.valueLength << ": " << answer.substr(0, 300);
    }
}

TEST_F(AgentFrontTest, StaticFilesAndAMissingFile) {
    expectFileServed(get("/ux/page.html", referer()), "<p>ux page</p>");
    EXPECT_TRUE(startsWith(get("/missing.html", referer()), "HTTP/1.1 404 Not Found\r\n"));
}

TEST_F(AgentFrontTest, CallerOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "switching users needs root";
    // An IPv6 program reaches the IPv4 server through ::ffff:127.0.0.1 and is judged like any other.
    for (const ClientSocket socket : {ClientSocket::Ipv4, ClientSocket::MappedIpv6}) {
        // The exchange reads to the close, and a served file would keep its connection open.
        const std::string get = request("GET", "/index.html", referer() + "Connection: close\r\n");
        EXPECT_EQ(httpExchangeAs(kNobody, port, get, socket), kForbidden) << static_cast<int>(socket);
        expectFileServed(httpExchangeAs(kRoot, port, get, socket), kIndex);
    }
}

TEST(AgentFrontSettingsTest, RefererCheckSwitchedOff) {
    const auto root = makeDocumentRoot();
    {
        PluginAgent agent(root->path(), {.settings = {"PServer/ReferrerCheck=false"},
                                         .sampleService = true,
                                         .runAs = std::nullopt,
                                         .configDirectory = {}});
        ASSERT_NE(agent.port(), 0) << agent.output();
        expectFileServed(httpExchange(agent.port(), request("GET", "/index.html", "Host: 127.0.0.1\r\n")),
                         kIndex);
        EXPECT_EQ(httpExchange(agent.port(), request("GET", "/H4Test/unknownKey.svc", "Host: 127.0.0.1\r\n")),
                  kHtmlHead + std::string("Not implemented"));
        // With the check off the Origin of an upgrade is not screened either.
        EXPECT_TRUE(startsWith(
            upgradeAnswer(agent.port(), webSocketUpgrade(kEventsPath, "Origin: http://evil.example\r\n")),
            kSwitching));
        EXPECT_EQ(agent.stop(), 0);
    }
}

// Whether another user may reach the agent program: every folder above it must let others pass.
bool othersReach(const std::filesystem::path& program) {
    for (auto folder = program.parent_path(); !folder.empty() && folder != folder.root_path();
         folder = folder.parent_path()) {
        const auto perms = std::filesystem::status(folder).permissions();
        if ((perms & std::filesystem::perms::others_exec) == std::filesystem::perms::none) return false;
    }
    return true;
}

TEST(AgentFrontSettingsTest, AgentOfAnUnprivilegedUserServesOnlyThatUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "switching users needs root";
    // A checkout below a private folder (mktemp -d makes one) keeps another user from running the agent.
    if (!othersReach(testsupport::agentProgram()))
        GTEST_SKIP() << "another user cannot reach " << testsupport::agentProgram();
    const auto root = makeDocumentRoot();
    std::filesystem::permissions(root->path(), std::filesystem::perms(0755));
    {
        PluginAgent agent(root->path(),
                          {.settings = {}, .sampleService = true, .runAs = kNobody, .configDirectory = {}});
        ASSERT_NE(agent.port(), 0) << agent.output();
        // The exchange reads to the close, and a served file would keep its connection open.
        const std::string get = request(
            "GET", "/index.html",
            "Referer: http://127.0.0.1:" + std::to_string(agent.port()) + "/\r\nConnection: close\r\n");
        for (const ClientSocket socket : {ClientSocket::Ipv4, ClientSocket::MappedIpv6}) {
            expectFileServed(httpExchangeAs(kNobody, agent.port(), get, socket), kIndex);
            expectFileServed(httpExchangeAs(kRoot, agent.port(), get, socket), kIndex);
            EXPECT_EQ(httpExchangeAs(kDaemon, agent.port(), get, socket), kForbidden)
                << static_cast<int>(socket);
        }
        EXPECT_EQ(agent.stop(), 0);
    }
}

}  // namespace
}  // namespace webtest
