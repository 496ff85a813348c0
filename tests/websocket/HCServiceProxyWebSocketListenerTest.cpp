// The events path on the real in-process bus, the real web socket loops and real loopback connections
// served by the real engine (the request handler is the one SocketTest.cpp defines): the plug-in's one
// subscription writes every update-service event to every connection whose listener takes events, once,
// in publish order, on every loop; other payloads, other topics and connections of other listeners get
// nothing, nor does anyone once the subscription has ended. The listener holds no subscription of its
// own and has each connection it is given send the control event every 10 seconds.
#include "service_proxy/HCServiceProxyWebSocketListener.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ISerializable.h"
#include "LocalMessage.h"
#include "MessageDispatcher.h"
#include "json/Xml2Json.h"
#include "service_proxy/HCServiceProxyWebSocketListenerFactory.h"
#include "service_proxy/UpdateServiceEvents.h"
#include "service_proxy/XMLPayload.h"
#include "tests/websocket/EngineHarness.h"
#include "tests/websocket/RecordingSocket.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Client;

class OtherPayload : public ISerializable {
  public:
    std::string getTypeName() const override { return "Other"; }
};

const std::string kTopic = "event:/OrvikUpdater/UpdateServiceProxySkeleton/v0_7/";

std::shared_ptr<LocalMessage> eventOn(const std::string& topic, std::shared_ptr<ISerializable> payload) {
    CommonMessageProperties properties;
    properties.targetTopic = topic;
    properties.messageType = "EVENT";
    auto message = std::make_shared<LocalMessage>(properties);
    message->setPayload(std::move(payload));
    return message;
}

void publish(const std::string& topic, std::shared_ptr<ISerializable> payload) {
    MessageDispatcher::getInstance()->send(eventOn(topic, std::move(payload)));
}

std::string xmlOf(int n) {
    return "<Event><n>" + std::to_string(n) + "</n></Event>";
}

// The harness's engine, its "/probe.ws" served by the events listener's factory, and the subscription on
// for the fixture's life.
class EventsServer : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(server_.started());
        manager_.registerFactory("probe", std::make_shared<HCServiceProxyWebSocketListenerFactory>());
        harness::routing().manager = &manager_;
        UpdateServiceEvents::getInstance().subscribe();
    }
    void TearDown() override { UpdateServiceEvents::getInstance().unsubscribe(); }

    // An RFC 6455 events connection, its handshake read.
    std::unique_ptr<Client> open() {
        auto client = std::make_unique<Client>(server_.port);
        const std::string origin = "http://127.0.0.1:" + std::to_string(server_.port);
        if (!client->send(testsupport::upgradeRequest("/probe.ws", origin))) return nullptr;
        if (client->readHead().rfind("HTTP/1.1 101 Switching Protocols\r\n", 0) != 0) return nullptr;
        return client;
    }

    harness::Server server_{1, 0};
    WebSocketManager manager_;
};

TEST_F(EventsServer, EveryEventReachesEveryEventsConnectionOnceInOrderAsJson) {
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(open());
        ASSERT_TRUE(clients.back()) << i;
    }
    publish(kTopic + "progress", std::make_shared<XMLPayload>(xmlOf(1)));
    publish(kTopic + "done", std::make_shared<OtherPayload>());
    publish("event:/OrvikUpdater/Other/v0_7/done", std::make_shared<XMLPayload>("<Event>other</Event>"));
    publish(kTopic + "empty", nullptr);
    publish(kTopic + "done", std::make_shared<XMLPayload>(xmlOf(2)));
    for (auto& client : clients) {
        for (const int n : {1, 2}) {
            const auto frame = client->readFrame();
            ASSERT_TRUE(frame) << n;
            EXPECT_EQ(frame->opcode(), 0x1);
            EXPECT_EQ(frame->payload, Xml2Json().convert(xmlOf(n)));
        }
    }
    for (auto& client : clients) EXPECT_EQ(client->readSome(64, 300ms), "");

    // Ended, the subscription writes nothing more, to anyone.
    UpdateServiceEvents::getInstance().unsubscribe();
    EXPECT_FALSE(UpdateServiceEvents::getInstance().isSubscribed());
    publish(kTopic + "late", std::make_shared<XMLPayload>(xmlOf(3)));
    ASSERT_TRUE(MessageDispatcher::getInstance()->drain(5000));
    for (auto& client : clients) EXPECT_EQ(client->readSome(64, 300ms), "");
}

TEST_F(EventsServer, AConnectionWhoseListenerTakesNoEventsGetsNone) {
    auto events = open();
    ASSERT_TRUE(events);
    // Beside it, a connection of the harness's probe listener, which takes no events.
    harness::Journal journal;
    WebSocketManager plainManager;
    plainManager.registerFactory("probe", std::make_shared<harness::ProbeFactory>(journal));
    harness::routing().manager = &plainManager;
    Client plain(server_.port);
    ASSERT_TRUE(plain.send(
        testsupport::upgradeRequest("/probe.ws", "http://127.0.0.1:" + std::to_string(server_.port))));
    ASSERT_EQ(plain.readHead().rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u);
    ASSERT_TRUE(journal.waitFor("open"));
    harness::routing().manager = &manager_;
    publish(kTopic + "progress", std::make_shared<XMLPayload>(xmlOf(1)));
    const auto frame = events->readFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->payload, Xml2Json().convert(xmlOf(1)));
    EXPECT_EQ(plain.readSome(64, 300ms), "");
    plain.close();
    ASSERT_TRUE(journal.waitFor("close"));
}

// More connections than one loop takes, so that they are spread over three loops, and a burst of events
// published without a pause: every connection gets every event once, in publish order.
TEST_F(EventsServer, ConnectionsOnEveryLoopGetABurstOfEventsEachInPublishOrder) {
    constexpr int kConnections = 150;
    constexpr int kEvents = 200;
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < kConnections; ++i) {
        clients.push_back(open());
        ASSERT_TRUE(clients.back()) << i;
    }
    for (int n = 0; n < kEvents; ++n) publish(kTopic + "progress", std::make_shared<XMLPayload>(xmlOf(n)));
    for (size_t i = 0; i < clients.size(); ++i) {
        for (int n = 0; n < kEvents; ++n) {
            const auto frame = clients[i]->readFrame();
            ASSERT_TRUE(frame) << "connection " << i << ", event " << n;
            ASSERT_EQ(frame->payload, Xml2Json().convert(xmlOf(n))) << "connection " << i;
        }
    }
}

TEST(HCServiceProxyWebSocketListener, TakesEventsAndHasEachConnectionItIsGivenSendTheControlEvent) {
    auto first = std::make_shared<RecordingSocket>();
    auto second = std::make_shared<RecordingSocket>();
    auto listener = std::make_shared<HCServiceProxyWebSocketListener>(true);
    EXPECT_TRUE(listener->takesEvents());
    listener->setSender(first);
    listener->setSender(second);
    const std::vector<std::pair<std::string, std::chrono::steady_clock::duration>> expected{
        {"<Event><Type>Control</Type></Event>", std::chrono::seconds(10)}};
    EXPECT_EQ(first->periodic(), expected);
    EXPECT_EQ(second->periodic(), expected);
    // The connection sends it by itself: nothing is queued through send.
    EXPECT_TRUE(first->sent().empty());
    EXPECT_TRUE(second->sent().empty());
}

}  // namespace
