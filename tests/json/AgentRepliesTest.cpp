// Control bytes in the update service's replies, through the real plug-in: this process is the agent
// (the plug-in loaded through its entry and started), a service of the test's own on the bus answers a
// ".svc" call with a document holding the byte, and the client must get JSON that JSON.parse takes.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "IMessageSink.h"
#include "LocalMessage.h"
#include "MessageDispatcher.h"
#include "service_proxy/XMLPayload.h"
#include "tests/support/InProcessAgent.h"
#include "tests/support/JsonText.h"
#include "tests/support/LoopbackClient.h"

namespace {

using namespace std::chrono_literals;

const std::string kServiceTopics = "target:/OrvikUpdater/UpdateServiceProxySkeleton/v0_7/*";

// Answers every request with "SUCCESS" and the document last given to it. Deliveries come on the bus's
// threads; the document is guarded by the lock.
class AnsweringService : public IMessageSink {
  public:
    AnsweringService() { MessageDispatcher::getInstance()->subscribe(this, kServiceTopics); }
    ~AnsweringService() override { MessageDispatcher::getInstance()->unsubscribe(this, ""); }

    void answerWith(std::string xml) {
        std::lock_guard<std::mutex> guard(lock);
        document = std::move(xml);
    }

  private:
    void receive(std::shared_ptr<LocalMessage> request) override {
        CommonMessageProperties properties;
        properties.messageType = "SUCCESS";
        properties.targetTopic = request->getReplyTopic();
        properties.correlationId = request->getCorrelationId();
        auto reply = std::make_shared<LocalMessage>(properties);
        {
            std::lock_guard<std::mutex> guard(lock);
            reply->setPayload(std::make_shared<XMLPayload>(document));
        }
        MessageDispatcher::getInstance()->send(reply);
    }

    std::mutex lock;
    std::string document;
};

class AgentReplies : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(agent.start(error)) << error;
    }

    AnsweringService service;
    testsupport::InProcessAgent agent{"json-agent-replies"};
};

TEST_F(AgentReplies, ControlBytesInAReplyReachTheClientEscaped) {
    const struct {
        std::string text;
        std::string json;
    } cases[] = {
        {"a\x01z", R"(a\u0001z)"},
        {"\x1b[31mred\x1b[0m", R"(\u001b[31mred\u001b[0m)"},
        {std::string("nul\0byte", 8), R"(nul\u0000byte)"},
        {"\x7f\x1f", "\x7f\\u001f"},
        {"tab\tline\nfeed\r\b\f\x0b", R"(tab\tline\nfeed\r\b\f\u000b)"},
    };
    for (const auto& row : cases) {
        service.answerWith("<Response><Status><statusCode>0</statusCode></Status><Note>" + row.text +
                           "</Note></Response>");
        const testsupport::HttpReply reply =
            testsupport::httpPost(agent.port(), "/UpdateServiceProxySkeleton/init.svc", "domId=d", 5000ms);
        EXPECT_EQ(reply.status, 200) << row.json;
        EXPECT_EQ(reply.body, R"({"response":{"note":")" + row.json + R"(","status":{"statuscode":"0"}}})");
        std::string reason;
        EXPECT_TRUE(testsupport::isJsonText(reply.body, &reason)) << reply.body << ": " << reason;
    }
}

}  // namespace
