// The event listener on the real in-process bus: update-service events reach its Socket unchanged,
// other payloads and topics do not, nothing arrives after it is gone, and each connection it is given
// is asked to send the control event every 10 seconds.
#include "service_proxy/HCServiceProxyWebSocketListener.h"

#include <gtest/gtest.h>

#include "ISerializable.h"
#include "LocalMessage.h"
#include "MessageDispatcher.h"
#include "service_proxy/XMLPayload.h"
#include "tests/websocket/RecordingSocket.h"

namespace {

class OtherPayload : public ISerializable {
  public:
    std::string getTypeName() const override { return "Other"; }
};

void publish(const std::string& topic, std::shared_ptr<ISerializable> payload) {
    CommonMessageProperties properties;
    properties.targetTopic = topic;
    properties.messageType = "EVENT";
    auto message = std::make_shared<LocalMessage>(properties);
    message->setPayload(std::move(payload));
    MessageDispatcher::getInstance()->send(message);
    ASSERT_TRUE(MessageDispatcher::getInstance()->drain(5000));
}

const std::string kTopic = "event:/OrvikUpdater/UpdateServiceProxySkeleton/v0_7/";

TEST(HCServiceProxyWebSocketListener, ForwardsEachUpdateServiceEventToEveryListenerInOrder) {
    auto socketA = std::make_shared<RecordingSocket>();
    auto socketB = std::make_shared<RecordingSocket>();
    auto a = std::make_shared<HCServiceProxyWebSocketListener>(true);
    auto b = std::make_shared<HCServiceProxyWebSocketListener>(false);
    a->setSender(socketA);
    b->setSender(socketB);

    publish(kTopic + "progress", std::make_shared<XMLPayload>("<Event><n>1</n></Event>"));
    publish(kTopic + "done", std::make_shared<XMLPayload>("<Event><n>2</n></Event>"));
    publish(kTopic + "done", std::make_shared<OtherPayload>());
    publish("event:/OrvikUpdater/Other/v0_7/done", std::make_shared<XMLPayload>("<Event>other</Event>"));
    publish(kTopic + "empty", nullptr);

    const std::vector<std::string> expected{"<Event><n>1</n></Event>", "<Event><n>2</n></Event>"};
    EXPECT_EQ(socketA->sent(), expected);
    EXPECT_EQ(socketB->sent(), expected);
    // Each event is made into its outgoing form once, and that one form is what every listener queues.
    const auto sharedA = socketA->shared();
    const auto sharedB = socketB->shared();
    ASSERT_EQ(sharedA.size(), 2u);
    ASSERT_EQ(sharedB.size(), 2u);
    EXPECT_EQ(sharedA[0], sharedB[0]);
    EXPECT_EQ(sharedA[1], sharedB[1]);
    EXPECT_NE(sharedA[0], sharedA[1]);
}

TEST(HCServiceProxyWebSocketListener, EventsBeforeTheSenderAndAfterDestructionGoNowhere) {
    auto socket = std::make_shared<RecordingSocket>();
    auto listener = std::make_shared<HCServiceProxyWebSocketListener>(true);
    publish(kTopic + "early", std::make_shared<XMLPayload>("<Event>early</Event>"));
    listener->setSender(socket);
    publish(kTopic + "bound", std::make_shared<XMLPayload>("<Event>bound</Event>"));
    listener.reset();
    publish(kTopic + "late", std::make_shared<XMLPayload>("<Event>late</Event>"));
    EXPECT_EQ(socket->sent(), std::vector<std::string>{"<Event>bound</Event>"});
}

TEST(HCServiceProxyWebSocketListener, HasEachConnectionItIsGivenSendTheControlEventEveryTenSeconds) {
    auto first = std::make_shared<RecordingSocket>();
    auto second = std::make_shared<RecordingSocket>();
    auto listener = std::make_shared<HCServiceProxyWebSocketListener>(true);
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
