// End to end: this process acts as the agent (libagenthost, the real plug-in loaded through
// PF_initPlugin and started), real clients open the events socket over loopback, and events published
// on the in-process bus must reach every open client once, as JSON text frames.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "LocalMessage.h"
#include "Logger.h"
#include "MessageDispatcher.h"
#include "json/Xml2Json.h"
#include "service_proxy/XMLPayload.h"
#include "tests/support/ClientFrames.h"
#include "tests/support/HttpText.h"
#include "tests/support/InProcessAgent.h"
#include "tests/support/LoopbackClient.h"
#include "tests/support/ThreadCount.h"
#include "websocket/SocketLoop.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Client;

const std::string kEventsPath = "/UpdateServiceProxySkeleton/allEvents.ws";
const std::string kEventTopic = "event:/OrvikUpdater/UpdateServiceProxySkeleton/v0_7/";

// Claims the payload type's name without being one.
class ImpostorPayload : public ISerializable {
  public:
    explicit ImpostorPayload(std::string xml) : xml(std::move(xml)) {}
    std::string getTypeName() const override { return "XMLPayload"; }
    std::string xml;
};

using threadcount::settledThreadCount;
using threadcount::threadCount;
using threadcount::waitForThreadCount;

// The plug-in as the agent runs it: configuration and logs in a fresh folder, loaded, created, started.
class RunningPlugin {
  public:
    RunningPlugin() {
        // The agent's own services and their threads exist before any plug-in is loaded.
        MessageDispatcher::getInstance()->drain(1000);
        Logger::getDefaultInstance()->logLevel5("websocket end-to-end test: loading the plug-in");
        threadsBefore = threadCount();
        started = agent_.start(error);
        port = agent_.port();
    }
    void stop() { agent_.stop(); }
    void unload() { agent_.unload(); }
    std::string origin() const { return agent_.origin(); }

    bool started = false;
    std::string error;
    int port = 0;
    size_t threadsBefore = 0;

  private:
    testsupport::InProcessAgent agent_{"websocket-e2e"};
};

void publish(const std::string& name, const std::string& xml, bool asXmlPayload = true);

// Opens the events socket the way a current browser does; false when the upgrade was not accepted.
bool openEvents(Client& client, const std::string& origin, const std::string& path = kEventsPath) {
    if (!client.send(testsupport::upgradeRequest(path, origin))) return false;
    return client.readHead().rfind("HTTP/1.1 101 Switching Protocols\r\n", 0) == 0;
}

class AgentEvents : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { plugin = new RunningPlugin(); }
    static void TearDownTestSuite() {
        delete plugin;
        plugin = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(plugin->started) << plugin->error;
        ASSERT_NE(plugin->port, 0);
    }
    static RunningPlugin* plugin;
};
RunningPlugin* AgentEvents::plugin = nullptr;

void publish(const std::string& name, const std::string& xml, bool asXmlPayload) {
    CommonMessageProperties properties;
    properties.messageType = "EVENT";
    properties.targetTopic = kEventTopic + name;
    auto message = std::make_shared<LocalMessage>(properties);
    if (asXmlPayload) {
        message->setPayload(std::make_shared<XMLPayload>(xml));
    } else {
        message->setPayload(std::make_shared<ImpostorPayload>(xml));
    }
    MessageDispatcher::getInstance()->send(message);
    MessageDispatcher::getInstance()->drain(5000);
}

TEST_F(AgentEvents, AnEventReachesEveryOpenClientOnceAsJson) {
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<Client>(plugin->port));
        ASSERT_TRUE(openEvents(*clients.back(), plugin->origin())) << i;
    }
    const std::string xml = "<Event><Type>Progress</Type><Percent>40</Percent></Event>";
    publish("progress", xml);
    const std::string json = Xml2Json().convert(xml);
    ASSERT_FALSE(json.empty());
    for (auto& client : clients) {
        const auto frame = client->readFrame();
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->opcode(), 0x1);
        EXPECT_TRUE(frame->fin());
        EXPECT_EQ(frame->payload, json);
    }
    // Once: nothing else follows (the next control event is seconds away).
    for (auto& client : clients) EXPECT_EQ(client->readSome(64, 300ms), "");
}

TEST_F(AgentEvents, PayloadsThatAreNotXmlAreNotForwarded) {
    Client client(plugin->port);
    ASSERT_TRUE(openEvents(client, plugin->origin()));
    publish("progress", "<Event>foreign</Event>", false);
    publish("progress", "<Event><Type>After</Type></Event>");
    const auto frame = client.readFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->payload, Xml2Json().convert("<Event><Type>After</Type></Event>"));
}

TEST_F(AgentEvents, ControlEventArrivesAfterTenSeconds) {
    Client client(plugin->port);
    const auto opened = std::chrono::steady_clock::now();
    ASSERT_TRUE(openEvents(client, plugin->origin()));
    const auto frame = client.readFrame(14000ms);
    ASSERT_TRUE(frame);
    EXPECT_GE(std::chrono::steady_clock::now() - opened, 9s);
    EXPECT_EQ(frame->payload, Xml2Json().convert("<Event><Type>Control</Type></Event>"));
}

TEST_F(AgentEvents, ForeignOriginIsRefusedWith403) {
    Client client(plugin->port);
    ASSERT_TRUE(client.send(testsupport::upgradeRequest(kEventsPath, "http://attacker.example")));
    EXPECT_EQ(client.readHead().rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u);
    EXPECT_TRUE(client.closedByPeer());
}

TEST_F(AgentEvents, UnregisteredOrCaseDifferingPathsGetNothing) {
    for (const char* path : {"/updateserviceproxyskeleton/allevents.ws", "/StoreInterface/noReliableEvent.ws",
                             "/UpdateServiceProxySkeleton/noSuchEvents.ws"}) {
        Client client(plugin->port);
        ASSERT_TRUE(client.send(testsupport::upgradeRequest(path, plugin->origin())));
        EXPECT_EQ(client.readHead(), "") << path;
        EXPECT_TRUE(client.closedByPeer()) << path;
    }
}

// Every open socket shares the web socket loop's thread (which also times the control events): a second
// and a third add no thread, and closing one leaves the other served. Only when the last socket has gone
// is the thread gone.
TEST_F(AgentEvents, ClosingTheClientEndsItsListenerAndFurtherSocketsAddNoThread) {
    const size_t idle = settledThreadCount();
    {
        Client stays(plugin->port);
        ASSERT_TRUE(openEvents(stays, plugin->origin()));
        const size_t serving = settledThreadCount();
        EXPECT_GT(serving, idle);
        {
            Client leaves(plugin->port);
            Client third(plugin->port);
            ASSERT_TRUE(openEvents(leaves, plugin->origin()));
            ASSERT_TRUE(openEvents(third, plugin->origin()));
            EXPECT_EQ(settledThreadCount(), serving);
            ASSERT_TRUE(leaves.send(testframes::clientFrame(true, 0x8, std::string("\x03\xE8", 2))));
            const auto reply = leaves.readFrame();
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->opcode(), 0x8);
            EXPECT_TRUE(leaves.closedByPeer());
        }
        EXPECT_EQ(settledThreadCount(), serving);
        // The remaining client still gets the next event, once.
        publish("done", "<Event><Type>Done</Type></Event>");
        const auto frame = stays.readFrame();
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->payload, Xml2Json().convert("<Event><Type>Done</Type></Event>"));
        EXPECT_EQ(stays.readSome(64, 300ms), "");
    }
    EXPECT_EQ(waitForThreadCount(idle), idle);
}

// Reads lines of a child's output, each read bounded by a limit.
class ChildLines {
  public:
    explicit ChildLines(const std::string& command) : pipe_(popen(command.c_str(), "r")) {}
    ~ChildLines() {
        if (pipe_ != nullptr) pclose(pipe_);
    }
    bool running() const { return pipe_ != nullptr; }
    std::optional<std::string> next(std::chrono::milliseconds limit = 5000ms) {
        pollfd p{fileno(pipe_), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
        char line[4096];
        if (fgets(line, sizeof line, pipe_) == nullptr) return std::nullopt;
        std::string text(line);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }

  private:
    FILE* pipe_;
};

TEST_F(AgentEvents, NodesBuiltInWebSocketReceivesTheEventOnEverySocket) {
    // Node.js 20 has the client behind a flag that older releases (Debian 12 ships 18) refuse outright.
    if (std::system("node --no-warnings --experimental-websocket -e 0 > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "this Node.js has no built-in WebSocket";
    const std::string url = "ws://127.0.0.1:" + std::to_string(plugin->port) + kEventsPath;
    ChildLines node("node --no-warnings --experimental-websocket " WEBSOCKET_TEST_DIR
                    "/node_events_client.js " +
                    url + " 2");
    ASSERT_TRUE(node.running());
    const auto first = node.next();
    ASSERT_TRUE(first);
    if (*first == "no-websocket") GTEST_SKIP() << "this Node.js has no built-in WebSocket";
    ASSERT_EQ(*first, "open 2");

    const std::string xml = "<Event><Type>Installed</Type><Item>a</Item></Event>";
    publish("installed", xml);
    std::vector<std::string> lines;
    for (int i = 0; i < 4; ++i) {
        const auto line = node.next();
        ASSERT_TRUE(line) << "after " << lines.size() << " lines";
        lines.push_back(*line);
    }
    std::sort(lines.begin(), lines.end());
    const std::string json = Xml2Json().convert(xml);
    EXPECT_EQ(lines, (std::vector<std::string>{"closed 0 1000", "closed 1 1000", "message 0 " + json,
                                               "message 1 " + json}));
}

// A browser tab that is killed drops its TCP end without a close frame: its listener goes at once, not
// at the next control event. With no other socket open, the web socket loop's thread that
// served it ends then too; a socket opened afterwards is served as before.
TEST_F(AgentEvents, DroppingTcpWithoutACloseFrameEndsItsListenerAtOnce) {
    const size_t idle = settledThreadCount();
    {
        Client leaves(plugin->port);
        ASSERT_TRUE(openEvents(leaves, plugin->origin()));
        EXPECT_GT(settledThreadCount(), idle);
    }
    // Well inside the 10 s until the control event, whose write would otherwise be the first to fail.
    EXPECT_EQ(waitForThreadCount(idle, 2000ms), idle);
    Client next(plugin->port);
    ASSERT_TRUE(openEvents(next, plugin->origin()));
    publish("done", "<Event><Type>Done</Type></Event>");
    const auto frame = next.readFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->payload, Xml2Json().convert("<Event><Type>Done</Type></Event>"));
}

// Open web sockets are served by the web socket loop, not by the engine's fifty workers: two hundred of
// them leave the workers free for the page, and every one still gets what is published.
TEST_F(AgentEvents, TwoHundredIdleSocketsLeaveThePageServedAndEachGetsItsEvents) {
    std::vector<std::unique_ptr<Client>> sockets;
    for (int i = 0; i < 200; ++i) {
        sockets.push_back(std::make_unique<Client>(plugin->port));
        ASSERT_TRUE(openEvents(*sockets.back(), plugin->origin())) << i;
    }
    for (int i = 0; i < 3; ++i) {
        Client page(plugin->port);
        // A call the proxy answers itself (no update service runs here): the reply shows a worker took it.
        ASSERT_TRUE(
            page.send("POST /UpdateServiceProxySkeleton/noSuchOperation.svc HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                      "Referer: " +
                      plugin->origin() + "/ux/index.html\r\nContent-Length: 0\r\n\r\n"));
        EXPECT_EQ(page.readHead().rfind("HTTP/1.1 ", 0), 0u) << i;
    }
    publish("many", "<Event><Type>Many</Type></Event>");
    const std::string expected = Xml2Json().convert("<Event><Type>Many</Type></Event>");
    for (size_t i = 0; i < sockets.size(); ++i) {
        const auto frame = sockets[i]->readFrame();
        ASSERT_TRUE(frame) << i;
        EXPECT_EQ(frame->payload, expected) << i;
    }
}

// A thousand open sockets cost the web socket loops' threads and nothing else: no worker stays with a
// socket, and the control events come from the loops' own timers, not from a thread of their own. Every
// socket gets its first control event.
TEST_F(AgentEvents, AThousandOpenSocketsAddTheLoopThreadsAndNoOther) {
    const size_t idle = settledThreadCount();
    std::vector<std::unique_ptr<Client>> sockets;
    for (int i = 0; i < 1000; ++i) {
        sockets.push_back(std::make_unique<Client>(plugin->port));
        ASSERT_TRUE(openEvents(*sockets.back(), plugin->origin())) << i;
    }
    EXPECT_EQ(settledThreadCount(), idle + SocketLoop::kLoops);
    const std::string control = Xml2Json().convert("<Event><Type>Control</Type></Event>");
    for (size_t i = 0; i < sockets.size(); ++i) {
        const auto frame = sockets[i]->readFrame(12000ms);
        ASSERT_TRUE(frame) << i;
        EXPECT_EQ(frame->payload, control) << i;
    }
    sockets.clear();
    EXPECT_EQ(waitForThreadCount(idle), idle);
}

TEST(AgentStop, StopWithFiveHundredOpenSocketsIsPromptAndLeavesNoThread) {
    RunningPlugin plugin;
    ASSERT_TRUE(plugin.started) << plugin.error;
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 500; ++i) {
        clients.push_back(std::make_unique<Client>(plugin.port));
        ASSERT_TRUE(openEvents(*clients.back(), plugin.origin())) << i;
    }
    const auto asked = std::chrono::steady_clock::now();
    plugin.stop();
    // Generous: the close handshakes of all of them take at most a fraction of a second together.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
    for (auto& client : clients) {
        const auto frame = client->readFrame();
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->opcode(), 0x8);
        EXPECT_EQ(frame->payload, std::string("\x03\xE9", 2));
        EXPECT_TRUE(client->closedByPeer());
    }
    plugin.unload();
    EXPECT_EQ(waitForThreadCount(plugin.threadsBefore), plugin.threadsBefore);
}

TEST(AgentStop, StopEndsEveryOpenSocketAndItsThreads) {
    RunningPlugin plugin;
    ASSERT_TRUE(plugin.started) << plugin.error;
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<Client>(plugin.port));
        ASSERT_TRUE(openEvents(*clients.back(), plugin.origin()));
    }
    plugin.stop();
    for (auto& client : clients) {
        const auto frame = client->readFrame();
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->opcode(), 0x8);
        EXPECT_EQ(frame->payload, std::string("\x03\xE9", 2));
        EXPECT_TRUE(client->closedByPeer());
    }
    // No engine worker or web socket loop thread outlives the stop: once the library is gone,
    // the process is back to the agent's own threads.
    plugin.unload();
    EXPECT_EQ(waitForThreadCount(plugin.threadsBefore), plugin.threadsBefore);
}

}  // namespace
