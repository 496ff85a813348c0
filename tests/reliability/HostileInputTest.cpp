// Hostile input through the agent program with the real plug-in and the sample update service: paths
// that try to leave the document root in every encoding, heads at and over the size limit, too many
// headers, lengths that are no lengths, line breaks smuggled into echoed values, foreign pages and
// origins, a caller of another user and a client from another loopback address. After each group the
// agent must still serve the UI.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ReliabilitySupport.h"

namespace reliability {
namespace {

const std::string kSecret = "secret-outside-the-document-root";
const std::string kPage = "<html><body>hostile input page</body></html>\n";

class HostileInput : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        folder = new TemporaryFolder("reliability-hostile");
        const auto& root = folder->path();
        writeFile(root / "secret.txt", kSecret);
        writeFile(root / "docs" / "secret.txt", "inside");
        writeFile(root / "docs" / "ux" / "index.html", kPage);
        // A directory whose name holds a line break: its redirect names it in a Location header.
        std::filesystem::create_directories(root / "docs" / "a\r\nX-Injected: yes");
        agent = new AgentChild(root / "docs");
    }
    static void TearDownTestSuite() {
        delete agent;
        delete folder;
    }
    void SetUp() override { ASSERT_NE(agent->port(), 0) << agent->output(); }
    void TearDown() override {
        // Whatever came before, the agent still serves the UI.
        const std::string page = httpExchange(port(), getRequest(port(), "/ux/index.html"));
        EXPECT_EQ(bodyOf(page), kPage) << page << agent->output();
    }
    static int port() { return agent->port(); }
    static std::string get(const std::string& target) {
        return httpExchange(port(), getRequest(port(), target));
    }

    static TemporaryFolder* folder;
    static AgentChild* agent;
};
TemporaryFolder* HostileInput::folder = nullptr;
AgentChild* HostileInput::agent = nullptr;

TEST_F(HostileInput, NoPathLeavesTheDocumentRoot) {
    const char* outside[] = {
        "/../secret.txt",
        "/ux/../../secret.txt",
        "/%2e%2e/secret.txt",
        "/%2E%2E/%2e%2e/secret.txt",
        "/ux/%2e%2e/%2e%2e/secret.txt",
        "/..%2fsecret.txt",
        "/ux/..%2f..%2fsecret.txt",
        "/..\\secret.txt",
        "/ux\\..\\..\\secret.txt",
        "/ux/..%5c..%5csecret.txt",
        "/%5c..%5csecret.txt",
        "//../secret.txt",
        "/ux//..//..//secret.txt",
        "/.%2e/secret.txt",
        "/ux/./../.././secret.txt",
        "/%252e%252e/secret.txt",
        "/%c0%ae%c0%ae/secret.txt",
        "/%c0%ae%c0%ae%c0%af%c0%ae%c0%ae%c0%afsecret.txt",
        "/ux/index.html%00/../../../secret.txt",
        "/..%00/secret.txt",
        "/...../secret.txt",
    };
    for (const char* path : outside) {
        const std::string answer = get(path);
        EXPECT_EQ(answer.find(kSecret), std::string::npos) << path;
        // Dot segments above the root stay at the root: at most the file of that name inside is served.
        if (statusOf(answer) == 200) {
            EXPECT_EQ(bodyOf(answer), "inside") << path;
        }
    }
    // Doubled slashes collapse: the file inside the root is found.
    EXPECT_EQ(bodyOf(get("//secret.txt")), "inside");
    // An encoded NUL does not cut the name short into a file that exists.
    EXPECT_NE(statusOf(get("/ux/index.html%00.txt")), 200);
}

TEST_F(HostileInput, HeadsAtAndOverTheSizeLimit) {
    const std::string start =
        "GET /ux/index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nReferer: " + referer(port()) + "\r\nX-Pad: ";
    auto headOfSize = [&](size_t size) {
        return start + std::string(size - start.size() - 4, 'p') + "\r\n\r\n";
    };
    // The engine's request buffer is 16384 bytes: a head that fills it exactly is served.
    EXPECT_EQ(bodyOf(httpExchange(port(), headOfSize(16384))), kPage);
    for (size_t size : {16385u, 65536u, 1u << 20}) {
        const std::string answer = httpExchange(port(), headOfSize(size));
        EXPECT_NE(statusOf(answer), 200) << size;
        EXPECT_EQ(answer.find(kPage), std::string::npos) << size;
    }
    // A head that never ends within the buffer: refused, nothing served.
    const std::string endless = httpExchange(port(), start + std::string(40000, 'p'));
    EXPECT_EQ(endless.find(kPage), std::string::npos);
}

TEST_F(HostileInput, SixtyFourHeadersAreReadAndMoreAreA400) {
    const std::string refererLine = "Referer: " + referer(port()) + "\r\n";
    const std::string line = "GET /ux/index.html HTTP/1.1\r\n";
    // The Referer as 64th header counts.
    std::string first63;
    for (int i = 0; i < 63; ++i) first63 += "X-Filler-" + std::to_string(i) + ": v\r\n";
    EXPECT_EQ(bodyOf(httpExchange(port(), line + first63 + refererLine + "\r\n")), kPage);
    // A 65th, or thousands within the size limit, are not left unread: the head is refused.
    std::string many;
    for (int i = 0; many.size() < 15000; ++i) many += "H" + std::to_string(i) + ": v\r\n";
    for (const std::string& more : {first63 + refererLine + "X-65: v\r\n", refererLine + many}) {
        const std::string answer = httpExchange(port(), line + more + "\r\n");
        EXPECT_EQ(statusOf(answer), 400) << answer.substr(0, 200);
        EXPECT_EQ(answer.find(kPage), std::string::npos);
    }
}

TEST_F(HostileInput, LengthsThatAreNoLengths) {
    const std::string call = "/UpdateServiceProxySkeleton/init.svc";
    const std::string head =
        "POST " + call + " HTTP/1.1\r\nHost: 127.0.0.1\r\nReferer: " + referer(port()) + "\r\n";
    // The engine refuses the head: the front never sees it.
    for (const char* length : {"abc", "5x", "0x10", "-1", "-2147483648", "-99999999999999999999", "1e3",
                               "5 5", "+-5", "+5", "-0", "99999999999999999999"}) {
        const std::string answer =
            httpExchange(port(), head + "Content-Length: " + length + "\r\n\r\ndomId=1");
        EXPECT_EQ(statusOf(answer), 400) << length << "\n" << answer;
        EXPECT_EQ(testsupport::headerOf(answer, "Connection"), "close") << length;
    }
    // Lengths beyond any body the interface sends, up to the largest one 64 bits hold: refused on the
    // declaration.
    for (const char* length : {"1048577", "2147483648", "4294967296", "9223372036854775807"}) {
        EXPECT_EQ(httpExchange(port(), head + "Content-Length: " + length + "\r\n\r\ndomId=1"),
                  "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            << length;
    }
    // Shorter and longer bodies than announced: the call runs on what arrived, cut at the length.
    Client shortBody(port());
    ASSERT_TRUE(shortBody.send(head + "Content-Length: 50\r\n\r\ndomId=short"));
    shortBody.shutdownWrite();
    const std::string shortAnswer = shortBody.readAll();
    EXPECT_EQ(statusOf(shortAnswer), 200) << shortAnswer;
    EXPECT_NE(bodyOf(shortAnswer).find("\"domid\":\"short\""), std::string::npos) << shortAnswer;
    const std::string longBody = httpExchange(port(), head + "Content-Length: 9\r\n\r\ndomId=cutHERE");
    EXPECT_EQ(statusOf(longBody), 200) << longBody;
    EXPECT_NE(bodyOf(longBody).find("\"domid\":\"cut\""), std::string::npos) << longBody;
    // A length at the bound with a small body and then the end: the announced size is never waited for
    // once the client has finished, and the agent lives on.
    Client atBound(port());
    ASSERT_TRUE(atBound.send(head + "Content-Length: 1048576\r\n\r\ndomId=atBound"));
    atBound.shutdownWrite();
    const std::string atBoundAnswer = atBound.readAll(15000ms);
    EXPECT_EQ(statusOf(atBoundAnswer), 200) << atBoundAnswer;
    EXPECT_NE(bodyOf(atBoundAnswer).find("\"domid\":\"atBound\""), std::string::npos) << atBoundAnswer;
    EXPECT_TRUE(agent->running());
}

TEST_F(HostileInput, LineBreaksInEchoedValuesStayInTheBody) {
    const std::string call = "/UpdateServiceProxySkeleton/";
    struct Case {
        std::string target;
        std::string body;
    } cases[] = {
        {call + "init.svc?domId=a%0d%0aSet-Cookie:%20stolen=1%0d%0a%0d%0a<script>", ""},
        {call + "init.svc", "domId=b%0D%0AX-Injected:%20yes"},
        {call + "getItemStatus.svc?updateItemId=%0d%0aX-Injected:%20yes", "uiSessionId=ux"},
        {call + "init.svc?domId=\r\nX-Injected: yes", ""},
    };
    for (const Case& c : cases) {
        const std::string answer = httpExchange(port(), postRequest(port(), c.target, c.body));
        const std::string head = headOf(answer);
        EXPECT_EQ(head.find("Set-Cookie"), std::string::npos) << answer;
        EXPECT_EQ(head.find("X-Injected"), std::string::npos) << answer;
        EXPECT_NE(statusOf(answer), 0) << c.target;
    }
    // A Referer with a carriage return that ends no line: the head is refused, and nothing of it comes
    // back as a header.
    const std::string foreign = httpExchange(port(),
                                             "GET /ux/index.html HTTP/1.1\r\nReferer: http://evil.example/\r"
                                             "X-Injected: yes\r\n\r\n");
    EXPECT_EQ(statusOf(foreign), 400) << foreign;
    EXPECT_EQ(headOf(foreign).find("X-Injected"), std::string::npos) << foreign;
    EXPECT_EQ(headOf(foreign).find("evil"), std::string::npos) << foreign;
    // The redirect of a directory whose name holds a line break names it encoded or not at all.
    const std::string redirect = get("/a%0d%0aX-Injected:%20yes");
    EXPECT_EQ(headOf(redirect).find("\r\nX-Injected"), std::string::npos) << redirect;
}

TEST_F(HostileInput, ForeignPagesAndOriginsAreRefused) {
    for (const char* foreign :
         {"http://evil.example/", "https://127.0.0.1/ux/", "http://127.0.0.1.evil.example/",
          "http://localhost.evil.example/", "http://128.0.0.1/", "file:///etc/passwd",
          "http://evil.example/?http://127.0.0.1/"}) {
        for (const std::string& target :
             {std::string("/ux/index.html"), std::string("/UpdateServiceProxySkeleton/getUIState.svc")}) {
            const std::string request = "POST " + target + " HTTP/1.1\r\nReferer: " + foreign +
                                        "\r\nContent-Length: 14\r\n\r\nsessionId=ux&x";
            EXPECT_EQ(httpExchange(port(), request),
                      "HTTP/1.1 500 Internal Server Error\r\nReferrer: " + std::string(foreign) + "\r\n\r\n")
                << foreign << " " << target;
        }
    }
    for (const char* origin :
         {"http://evil.example", "null", "http://127.0.0.1.evil.example:35600", "https://evil.example"}) {
        Client client(port());
        ASSERT_TRUE(client.send(upgradeRequest(kEventsPath, origin)));
        const std::string head = client.readHead();
        EXPECT_EQ(head.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << origin << "\n" << head;
        EXPECT_TRUE(client.closedByPeer()) << origin;
    }
    Client loopback(port());
    ASSERT_TRUE(loopback.send(upgradeRequest(kEventsPath, "http://127.0.0.1:" + std::to_string(port()))));
    EXPECT_EQ(loopback.readHead().rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u);
}

TEST_F(HostileInput, CallersOfAnotherUserAreRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "switching users needs root";
    const std::string forbidden =
        "HTTP/1.1 403 Forbidden\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 0\r\n"
        "Connection: close\r\n\r\n";
    for (const std::string& request :
         {getRequest(port(), "/ux/index.html"),
          postRequest(port(), "/UpdateServiceProxySkeleton/init.svc", "domId=nobody"),
          upgradeRequest(kEventsPath, "http://127.0.0.1:" + std::to_string(port())),
          std::string("GET /ux/index.html HTTP/1.1\r\n\r\n")}) {
        EXPECT_EQ(testsupport::httpExchangeAs(testsupport::nobody(), port(), request), forbidden) << request;
    }
}

TEST_F(HostileInput, ClientsFromAnotherLoopbackAddressAreRefusedAndTheRefusalIsLogged) {
    for (const char* source : {"127.0.0.2", "127.1.2.3", "127.255.255.254"}) {
        Client client(port(), source);
        ASSERT_TRUE(client.connected()) << source;
        client.send(getRequest(port(), "/ux/index.html"));
        // Closed at accept: no reply of any kind.
        EXPECT_EQ(client.readAll(3000ms), "") << source;
    }
    // Each refusal is a line of the plug-in's log.
    const std::string log = readFile(agent->logDirectory() / "pserver.log");
    for (const char* source : {"127.0.0.2", "127.1.2.3", "127.255.255.254"}) {
        EXPECT_NE(log.find("accept_new_connection: " + std::string(source) + " is not allowed to connect"),
                  std::string::npos)
            << source << "\n"
            << agent->output();
    }
}

}  // namespace
}  // namespace reliability
