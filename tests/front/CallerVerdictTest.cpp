// The caller check is taken once per connection, as the engine accepts it: the owner of a socket cannot
// change while it is open, so every request on a kept connection (one after another, pipelined, or a
// head the engine could not read) reuses that verdict, while every new connection is looked up anew and
// a connection of another user gets the refusal alone. Counted by the lookups the Linux validation
// takes, over the server front with the real engine in this process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "FrontFixture.h"
#include "front/LinuxSecurityValidations.h"
#include "tests/support/AgentProcess.h"

namespace webtest {
namespace {

using testsupport::bodyOf;
using testsupport::Client;
using testsupport::httpExchangeAs;
using testsupport::statusOf;

const char kForbidden[] =
    "HTTP/1.1 403 Forbidden\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 0\r\nConnection: "
    "close\r\n\r\n";
const char kIndex[] = "<html>front index</html>";

class CallerVerdictTest : public FrontTest {
  protected:
    static std::string page() { return request("GET", "/index.html", refererHeader()); }

    // Lookups taken since the test began.
    uint64_t lookups() const { return LinuxSecurityValidations::lookupsTaken() - before; }

    // One request on the kept connection and its reply, which must be the file.
    static void expectServed(Client& client) {
        ASSERT_TRUE(client.send(page()));
        const std::string reply = client.readReply();
        EXPECT_EQ(statusOf(reply), 200) << reply;
        EXPECT_EQ(bodyOf(reply), kIndex);
        EXPECT_FALSE(client.ended());
    }

    void SetUp() override { before = LinuxSecurityValidations::lookupsTaken(); }

    uint64_t before = 0;
};

TEST_F(CallerVerdictTest, RequestsOnOneKeptConnectionTakeOneLookup) {
    Client client(port);
    ASSERT_TRUE(client.connected());
    for (int i = 0; i < 5; ++i) expectServed(client);
    EXPECT_EQ(lookups(), 1u);

    // Three requests sent together are three more on the same connection.
    ASSERT_TRUE(client.send(page() + page() + page()));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(bodyOf(client.readReply()), kIndex) << i;
    EXPECT_EQ(lookups(), 1u);

    // A head the engine cannot parse gets its 400 under the verdict the connection already has.
    ASSERT_TRUE(client.send("NOT A REQUEST\r\n\r\n"));
    EXPECT_EQ(statusOf(client.readReply()), 400);
    EXPECT_EQ(lookups(), 1u);
}

TEST_F(CallerVerdictTest, EveryNewConnectionIsLookedUpAnew) {
    {
        Client first(port);
        Client second(port);
        ASSERT_TRUE(first.connected() && second.connected());
        // Interleaved, so that each connection's later requests come after the other's first.
        for (int i = 0; i < 3; ++i) {
            expectServed(first);
            expectServed(second);
        }
        EXPECT_EQ(lookups(), 2u);
    }
    // Connections one after the other, each with one request, take one lookup each.
    for (int i = 0; i < 3; ++i) {
        Client client(port);
        expectServed(client);
    }
    EXPECT_EQ(lookups(), 5u);
}

TEST_F(CallerVerdictTest, AConnectionOfAnotherUserIsRefusedOnItsFirstRequest) {
    if (::geteuid() != 0) GTEST_SKIP() << "switching users needs root";
    // A connection of the agent's user stays open and allowed meanwhile: its verdict is its own.
    Client own(port);
    expectServed(own);
    // The second request never gets a reply: the 403 ends the connection, and nothing after it is read.
    EXPECT_EQ(httpExchangeAs(testsupport::nobody(), port, page() + page()), kForbidden);
    EXPECT_EQ(lookups(), 2u);
    expectServed(own);
    EXPECT_EQ(httpExchangeAs(testsupport::nobody(), port, page()), kForbidden);
    EXPECT_EQ(lookups(), 3u);
    expectServed(own);
    EXPECT_EQ(lookups(), 3u);
}

}  // namespace
}  // namespace webtest
