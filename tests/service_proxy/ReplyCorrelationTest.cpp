// One request, one reply, over the real bus: the request as the update service sees it, how each reply
// type reaches the caller, time-outs, late replies, concurrent calls of one operation, and the reply
// wait of a call through ServiceProxy with the functor's time-out shortened to two seconds.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "MessageDispatcher.h"
#include "PlainDescriptor.h"
#include "TestResponder.h"
#include "service_proxy/BuilderRegistry.h"
#include "service_proxy/HCServiceProxyFunctor.h"
#include "service_proxy/MessageHandler.h"
#include "service_proxy/ServiceProxy.h"
#include "service_proxy/UIDescriptorRegistry.h"
#include "service_proxy/XMLPayload.h"

namespace {

using servicetest::Answer;
using servicetest::TestResponder;
using servicetest::xmlPayload;

const std::string prefix = "target:/OrvikUpdater/UpdateServiceProxySkeleton/v0_7/";

bool isUnexpectedErrorDocument(const std::string& text) {
    return text.find("<statusCode>-13</statusCode>") != std::string::npos &&
           text.find("<statusMessage>Unexpected Error</statusMessage>") != std::string::npos;
}

// The text of what execute threw, or "returned:" and its result.
std::string outcomeOf(HCServiceProxyFunctor& functor, const std::string& key, ParameterMap parameters = {}) {
    try {
        return "returned:" + functor.execute(std::move(parameters), key, "");
    } catch (const std::logic_error& failure) {
        return failure.what();
    }
}

class ReplyCorrelation : public ::testing::Test {
  protected:
    // A lost reply fails the test in seconds rather than holding it for the full ten minutes.
    void SetUp() override { functor.setReplyTimeoutSeconds(10); }
    void TearDown() override { ASSERT_TRUE(MessageDispatcher::getInstance()->drain(5000)); }

    // A drain covers only what was sent before it began; the responder sends its replies while the
    // request is being delivered, so a second drain is what waits for them.
    static bool drainRequestAndReplies() {
        return MessageDispatcher::getInstance()->drain(5000) && MessageDispatcher::getInstance()->drain(5000);
    }

    TestResponder responder;
    HCServiceProxyFunctor functor;
};

TEST_F(ReplyCorrelation, RequestCarriesTheFilledTemplateOnItsOwnTopics) {
    responder.answerAlways("SUCCESS", "<Response/>");
    EXPECT_EQ(outcomeOf(functor, "UpdateServiceProxySkeleton/setEulaStatus",
                        {{"uiSessionId", "ux"}, {"accepted", "a<b"}}),
              "returned:<Response/>");
    ASSERT_EQ(responder.requests().size(), 1u);
    const LocalMessage& request = *responder.requests()[0];
    // The operation names topic and type even where the document element differs.
    EXPECT_EQ(request.getTargetTopic(), prefix + "setEulaStatus");
    EXPECT_EQ(request.getMessageType(), "setEulaStatus");
    EXPECT_EQ(request.getProperties().getPriority(), 0);
    EXPECT_EQ(servicetest::requestXml(request),
              "<setEulaAccepted><uisessionId>ux</uisessionId><accepted>a&lt;b</accepted></setEulaAccepted>");
    const std::string& replyTopic = request.getReplyTopic();
    ASSERT_EQ(replyTopic.rfind("target://", 0), 0u) << replyTopic;
    EXPECT_EQ(replyTopic.size(), std::string("target://").size() + 36);
    EXPECT_EQ(request.getCorrelationId().getValue().size(), 36u);
    EXPECT_EQ(replyTopic.find(request.getCorrelationId().getValue()), std::string::npos);
}

TEST_F(ReplyCorrelation, EachReplyTypeReachesTheCallerAsItShould) {
    const std::string serviceXml = "<Response><Status><statusCode>5</statusCode></Status></Response>";
    struct Case {
        Answer answer;
        std::string
            expected;  // "returned:..." or the exception text; "-13" for the Unexpected Error document
    } cases[] = {
        {{"SUCCESS", xmlPayload(serviceXml)}, "returned:" + serviceXml},
        {{"ERROR", xmlPayload(serviceXml)}, serviceXml},
        {{"CRITICAL", xmlPayload(serviceXml)}, serviceXml},
        {{"success", xmlPayload(serviceXml)}, "returned:"},
        {{"WARNING", xmlPayload(serviceXml)}, "returned:"},
        {{"", xmlPayload(serviceXml)}, "returned:"},
        {{"SUCCESS", nullptr}, "-13"},
        {{"ERROR", std::make_shared<servicetest::OtherPayload>()}, "-13"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("reply type \"" + c.answer.messageType + "\"");
        responder.setScript([&](const LocalMessage&) { return std::vector<Answer>{c.answer}; });
        const std::string outcome = outcomeOf(functor, "UpdateServiceProxySkeleton/getUIState");
        if (c.expected == "-13") {
            EXPECT_TRUE(isUnexpectedErrorDocument(outcome)) << outcome;
        } else {
            EXPECT_EQ(outcome, c.expected);
        }
    }
}

TEST_F(ReplyCorrelation, MissingKeyBecomesAStatusDocument) {
    const std::string outcome = outcomeOf(functor, "UpdateServiceProxySkeleton/allEvents");
    EXPECT_NE(outcome.find("<statusCode>-13</statusCode>"), std::string::npos) << outcome;
    EXPECT_NE(outcome.find("Configuration Key (UpdateServiceProxySkeleton/allEvents) not found!"),
              std::string::npos)
        << outcome;
    EXPECT_TRUE(responder.requests().empty());
}

TEST_F(ReplyCorrelation, NoReplyInTimeGivesNothingAndTheUnexpectedErrorDocument) {
    responder.holdAll();
    const auto reply =
        HCI::sendAndWait(prefix + "getUIState", "getUIState", xmlPayload("<getUIState/>"), 1, UUId());
    EXPECT_EQ(reply, nullptr);
    try {
        HCServiceProxyFunctor::replyText(reply);
        FAIL() << "a missing reply must fail";
    } catch (const std::logic_error& failure) {
        EXPECT_TRUE(isUnexpectedErrorDocument(failure.what())) << failure.what();
    }
}

TEST_F(ReplyCorrelation, TimeoutZeroWithoutReplyReturnsAtOnceEmpty) {
    responder.holdAll();
    auto handler = HCI::postRequest(prefix + "quit", "quit", xmlPayload("<quit/>"), UUId());
    EXPECT_EQ(handler->waitForReply(0), nullptr);
}

TEST_F(ReplyCorrelation, ReplyDeliveredBeforeTheWaitIsReturned) {
    responder.answerAlways("SUCCESS", "<early/>");
    auto handler = HCI::postRequest(prefix + "quit", "quit", xmlPayload("<quit/>"), UUId());
    ASSERT_TRUE(drainRequestAndReplies());
    const auto reply = handler->waitForReply(0);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(xmlFromMessage(reply), "<early/>");
    // Taken once: the handler is empty again.
    EXPECT_EQ(handler->waitForReply(0), nullptr);
}

TEST_F(ReplyCorrelation, TheLaterOfTwoWaitingRepliesWins) {
    responder.setScript([](const LocalMessage&) {
        return std::vector<Answer>{{"SUCCESS", xmlPayload("<first/>")}, {"SUCCESS", xmlPayload("<second/>")}};
    });
    auto handler = HCI::postRequest(prefix + "quit", "quit", xmlPayload("<quit/>"), UUId());
    ASSERT_TRUE(drainRequestAndReplies());
    EXPECT_EQ(xmlFromMessage(handler->waitForReply(0)), "<second/>");
}

TEST_F(ReplyCorrelation, LateReplyIsDroppedAndReachesNoLaterCall) {
    responder.holdAll();
    std::weak_ptr<HCI::MessageHandler> released;
    {
        auto handler =
            HCI::postRequest(prefix + "getUIState", "getUIState", xmlPayload("<getUIState/>"), UUId());
        released = handler;
        EXPECT_EQ(handler->waitForReply(1), nullptr);
    }
    EXPECT_TRUE(released.expired()) << "the bus must not keep the handler alive";

    ASSERT_TRUE(responder.waitForRequests(1));
    TestResponder::reply(*responder.requests()[0], {"SUCCESS", xmlPayload("<late/>")});
    ASSERT_TRUE(MessageDispatcher::getInstance()->drain(5000));

    responder.answerAlways("SUCCESS", "<fresh/>");
    EXPECT_EQ(outcomeOf(functor, "UpdateServiceProxySkeleton/getUIState"), "returned:<fresh/>");
}

TEST_F(ReplyCorrelation, ConcurrentCallsOfOneOperationGetTheirOwnReplies) {
    responder.holdAll();
    auto call = [this](const std::string& updateId) {
        return outcomeOf(functor, "UpdateServiceProxySkeleton/getItemStatus", {{"updateId", updateId}});
    };
    auto first = std::async(std::launch::async, call, "first");
    auto second = std::async(std::launch::async, call, "second");
    const bool bothArrived = responder.waitForRequests(2);

    // Both are waiting now; answer in the reverse order of arrival, each with its own request echoed.
    auto requests = responder.requests();
    for (auto request = requests.rbegin(); request != requests.rend(); ++request) {
        TestResponder::reply(
            **request, {"SUCCESS", xmlPayload("<echo>" + servicetest::requestXml(**request) + "</echo>")});
    }
    ASSERT_TRUE(bothArrived);
    const std::string firstReply = first.get();
    const std::string secondReply = second.get();
    EXPECT_NE(firstReply.find("<updateItemId>first</updateItemId>"), std::string::npos) << firstReply;
    EXPECT_NE(secondReply.find("<updateItemId>second</updateItemId>"), std::string::npos) << secondReply;
    EXPECT_NE(requests[0]->getReplyTopic(), requests[1]->getReplyTopic());
}

using servicetest::PlainDescriptor;

// A browser's call as ServiceProxy serves it, with the catalogue's functor made by class name as the
// start sequence makes it, its reply time-out set to two seconds, and the update service answering
// when the test says.
class ReplyWait : public ::testing::Test {
  protected:
    static constexpr int32_t kTimeoutSeconds = 2;
    static constexpr const char* kAnswer = "<Response><answered/></Response>";

    void SetUp() override {
        UIDescriptorRegistry::getInstance().registerBuilder(
            "replyWait", [](const std::string&) { return std::make_shared<PlainDescriptor>(); });
        functor = std::dynamic_pointer_cast<HCServiceProxyFunctor>(
            FunctorPtr(BuilderRegistry::getInstance().createByName("HCServiceProxyFunctor")));
        ASSERT_NE(functor, nullptr);
        // Ten minutes, until told otherwise.
        EXPECT_EQ(functor->getReplyTimeoutSeconds(), 600);
        functor->setReplyTimeoutSeconds(kTimeoutSeconds);
        proxy.registerFunctor("UpdateServiceProxySkeleton/getUIState", functor);
        proxy.setDefaultUIType("replyWait");
        responder.holdAll();
    }
    void TearDown() override { ASSERT_TRUE(MessageDispatcher::getInstance()->drain(5000)); }

    struct Outcome {
        MessagePtr reply;
        std::chrono::steady_clock::duration took;
    };

    // One call, answered by the service once answerAfter has passed since the call began.
    Outcome callAnsweredAfter(std::chrono::milliseconds answerAfter) {
        const auto start = std::chrono::steady_clock::now();
        std::jthread service([&] {
            if (!responder.waitForRequests(1)) return;
            std::this_thread::sleep_until(start + answerAfter);
            TestResponder::reply(*responder.requests()[0], {"SUCCESS", xmlPayload(kAnswer)});
        });
        MessagePtr reply =
            proxy.handle("uiSessionId=wait", "/ux/UpdateServiceProxySkeleton/getUIState.svc", nullptr, 0);
        return {std::move(reply), std::chrono::steady_clock::now() - start};
    }

    TestResponder responder;
    ServiceProxy proxy;
    std::shared_ptr<HCServiceProxyFunctor> functor;
};

TEST_F(ReplyWait, AReplyAtSixtyPercentOfTheTimeoutIsTheCallsAnswer) {
    const Outcome outcome = callAnsweredAfter(std::chrono::milliseconds(kTimeoutSeconds * 600));
    ASSERT_NE(outcome.reply, nullptr);
    EXPECT_EQ(outcome.reply->getType(), Message::XmlReply);
    EXPECT_EQ(outcome.reply->getContent(), kAnswer);
    EXPECT_GE(outcome.took, std::chrono::milliseconds(kTimeoutSeconds * 600));
    // Returned with the reply, not at the end of the time-out.
    EXPECT_LT(outcome.took, std::chrono::seconds(kTimeoutSeconds));
}

TEST_F(ReplyWait, AReplyAfterTheTimeoutIsTooLateTheCallGetsTheUnexpectedErrorDocument) {
    const Outcome outcome = callAnsweredAfter(std::chrono::milliseconds(kTimeoutSeconds * 1300));
    ASSERT_NE(outcome.reply, nullptr);
    EXPECT_EQ(outcome.reply->getType(), Message::XmlErrorReply);
    EXPECT_TRUE(isUnexpectedErrorDocument(outcome.reply->getContent())) << outcome.reply->getContent();
    EXPECT_GE(outcome.took, std::chrono::seconds(kTimeoutSeconds));
    EXPECT_EQ(responder.requests().size(), 1u) << "nothing is retried";
}

}  // namespace
