// The sample update service on the real bus: requests go to the operation's target topic with a private
// reply topic, as the plug-in sends them; replies and events are taken by a sink of this test.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "IMessageSink.h"
#include "LocalMessage.h"
#include "MessageDispatcher.h"
#include "SampleUpdateService.h"
#include "UUId.h"
#include "agent/src/util/HCServiceProxy/XMLPayload.h"

namespace {

const std::string kTarget = "target:/OrvikUpdater/UpdateServiceProxySkeleton/v0_7/";
const std::string kEvents = "event:/OrvikUpdater/UpdateServiceProxySkeleton/v0_7/";

class CollectingSink : public IMessageSink {
  public:
    ~CollectingSink() override { MessageDispatcher::getInstance()->unsubscribe(this, ""); }

    void receive(std::shared_ptr<LocalMessage> message) override {
        std::lock_guard<std::mutex> lock(mutex_);
        messages_.push_back(message);
        arrived_.notify_all();
    }

    // The first message that satisfies the test, waiting at most five seconds for it.
    template <typename Test>
    std::shared_ptr<LocalMessage> waitFor(Test test) {
        std::unique_lock<std::mutex> lock(mutex_);
        std::shared_ptr<LocalMessage> found;
        arrived_.wait_for(lock, std::chrono::seconds(5), [&] {
            for (const auto& message : messages_) {
                if (test(*message)) {
                    found = message;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    size_t count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_.size();
    }

  private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<std::shared_ptr<LocalMessage>> messages_;
};

class SampleUpdateServiceBusTest : public ::testing::Test {
  protected:
    void SetUp() override {
        startSampleUpdateService(std::chrono::milliseconds(2));
        bus->subscribe(&replies, replyTopic);
        bus->subscribe(&events, kEvents + "*");
    }
    void TearDown() override { stopSampleUpdateService(); }

    UUId send(const std::string& operation, const std::string& xml) {
        CommonMessageProperties properties;
        properties.messageType = operation;
        properties.targetTopic = kTarget + operation;
        properties.replyTopic = replyTopic;
        auto message = std::make_shared<LocalMessage>(properties);
        message->setPayload(std::make_shared<XMLPayload>(xml));
        bus->send(message);
        return properties.correlationId;
    }

    std::shared_ptr<LocalMessage> call(const std::string& operation, const std::string& xml) {
        const UUId id = send(operation, xml);
        return replies.waitFor(
            [&](const LocalMessage& reply) { return reply.getCorrelationId().getValue() == id.getValue(); });
    }

    static std::string text(const std::shared_ptr<LocalMessage>& message) {
        return xmlFromMessage(message).value_or("(no XMLPayload)");
    }

    static std::string between(const std::string& text, const std::string& open, const std::string& close) {
        const auto start = text.find(open);
        if (start == std::string::npos) return "";
        const auto end = text.find(close, start + open.size());
        return text.substr(start + open.size(), end - start - open.size());
    }

    MessageDispatcher* bus = MessageDispatcher::getInstance();
    std::string replyTopic = "target://" + UUId().getValue();
    CollectingSink replies;
    CollectingSink events;
};

TEST_F(SampleUpdateServiceBusTest, AnswersOnTheReplyTopicWithSuccessOrError) {
    auto init = call("init", "<init><domId>page</domId></init>");
    ASSERT_TRUE(init);
    EXPECT_EQ(init->getMessageType(), "SUCCESS");
    EXPECT_EQ(init->getTargetTopic(), replyTopic);
    const std::string session = between(text(init), "<uiSessionId>", "</uiSessionId>");
    EXPECT_FALSE(session.empty()) << text(init);
    EXPECT_NE(
        text(init).find("<Status><statusCode>0</statusCode><statusMessage>Success</statusMessage></Status>"),
        std::string::npos);

    auto refused = call("getUIState", "<getUIState><uisessionId></uisessionId></getUIState>");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->getMessageType(), "ERROR");
    EXPECT_EQ(between(text(refused), "<statusCode>", "</statusCode>"), "1");
}

TEST_F(SampleUpdateServiceBusTest, EveryCatalogueTopicIsAnswered) {
    const char* operations[] = {"init",
                                "quit",
                                "getUIState",
                                "setEulaStatus",
                                "getEulaStatus",
                                "getStatusContent",
                                "checkForUpdates",
                                "cancelCheckForUpdates",
                                "getLastActions",
                                "getItemStatus",
                                "downloadAndInstall",
                                "getDownloadContent",
                                "startDownload",
                                "pauseDownload",
                                "resumeDownload",
                                "cancelDownload",
                                "getInstallerContent",
                                "install",
                                "rollback",
                                "getActionHistory",
                                "hideUpdate",
                                "unhideUpdate",
                                "setUpdateSetting",
                                "getUpdateSetting",
                                "remindLater",
                                "uinotify",
                                "cancelStatus",
                                "functionEnable"};
    for (const char* operation : operations) {
        auto reply = call(operation, "<x/>");
        ASSERT_TRUE(reply) << operation << " got no reply";
        EXPECT_EQ(reply->getMessageType(), "ERROR") << operation;  // wrong document element
        EXPECT_EQ(between(text(reply), "<statusCode>", "</statusCode>"), "6") << operation;
    }
}

TEST_F(SampleUpdateServiceBusTest, ACheckPublishesProgressAndItsEnd) {
    auto init = call("init", "<init><domId></domId></init>");
    const std::string session = between(text(init), "<uiSessionId>", "</uiSessionId>");
    auto check = call("checkForUpdates",
                      "<checkForUpdates><uisessionId>" + session + "</uisessionId></checkForUpdates>");
    ASSERT_TRUE(check);
    EXPECT_EQ(check->getMessageType(), "SUCCESS");
    auto progress = events.waitFor(
        [](const LocalMessage& event) { return event.getTargetTopic() == kEvents + "checkProgress"; });
    ASSERT_TRUE(progress);
    EXPECT_NE(text(progress).find("<Event><Type>CheckProgress</Type>"), std::string::npos);
    auto finished = events.waitFor(
        [](const LocalMessage& event) { return event.getTargetTopic() == kEvents + "checkFinished"; });
    ASSERT_TRUE(finished);
    EXPECT_EQ(between(text(finished), "<result>", "</result>"), "completed");
}

TEST_F(SampleUpdateServiceBusTest, AfterStopNothingAnswersAndNoEventsFollow) {
    auto init = call("init", "<init><domId></domId></init>");
    const std::string session = between(text(init), "<uiSessionId>", "</uiSessionId>");
    ASSERT_TRUE(call("checkForUpdates",
                     "<checkForUpdates><uisessionId>" + session + "</uisessionId></checkForUpdates>"));
    stopSampleUpdateService();
    ASSERT_TRUE(bus->drain(5000));
    const size_t repliesBefore = replies.count();
    const size_t eventsBefore = events.count();
    send("getUIState", "<getUIState><uisessionId>" + session + "</uisessionId></getUIState>");
    ASSERT_TRUE(bus->drain(5000));
    EXPECT_EQ(replies.count(), repliesBefore);
    EXPECT_EQ(events.count(), eventsBefore);
}

}  // namespace
