// The client initialisation and user preference functors against a stand-in update service on the real
// in-process bus: the initialisation document's layout, its failures, and the preference loop stopping
// at the first reply that does not report success.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "IMessageSink.h"
#include "LocalMessage.h"
#include "MessageDispatcher.h"
#include "service_proxy/FunctorException.h"
#include "service_proxy/HCInitClientFunctor.h"
#include "service_proxy/HCSetUserPreferenceFunctor.h"
#include "service_proxy/ServiceProxy.h"
#include "service_proxy/UIContextHolder.h"
#include "service_proxy/UbrixUIDescriptor.h"
#include "service_proxy/XMLPayload.h"
#include "websocket/ReliableListener.h"

namespace {

const std::string kTargetPrefix = "target:/OrvikUpdater/UpdateServiceProxySkeleton/v0_7/";

// Answers every request on the update service's topics with what `answer` returns for its operation.
class StandInUpdateService : public IMessageSink {
  public:
    // The type becomes the reply's message type and the xml its payload, so a test can vary the
    // two independently.
    struct Reply {
        std::string type;
        std::string xml;
    };
    using Answer = std::function<Reply(const std::string& operation, const std::string& xml)>;

    // Subscribing comes in the constructor body, when every member is already built, so a request
    // delivered at once finds the answer, the lock and the list ready.
    explicit StandInUpdateService(Answer answer) : answer_(std::move(answer)) {
        MessageDispatcher::getInstance()->subscribe(this, kTargetPrefix + "*");
    }
    ~StandInUpdateService() override { MessageDispatcher::getInstance()->unsubscribe(this, ""); }

    // Records the request first and replies afterwards, so a test that has its reply in hand also
    // finds the request in requests().
    void receive(std::shared_ptr<LocalMessage> request) override {
        const std::string operation = request->getTargetTopic().substr(kTargetPrefix.size());
        // A request without readable XML is still recorded, as the operation followed by a space
        // and nothing more.
        const std::string xml = xmlFromMessage(request).value_or("");
        {
            // The lock covers only the recording; it is released before the answer function and
            // the dispatcher run, so neither is called with it held.
            std::lock_guard<std::mutex> guard(lock_);
            requests_.push_back(operation + " " + xml);
        }
        const Reply reply = answer_(operation, xml);
        CommonMessageProperties properties;
        properties.messageType = reply.type;
        // The reply goes to the topic the request named and carries the request's correlation id,
        // which ties it to that request.
        properties.targetTopic = request->getReplyTopic();
        properties.correlationId = request->getCorrelationId();
        auto message = std::make_shared<LocalMessage>(properties);
        message->setPayload(std::make_shared<XMLPayload>(reply.xml));
        MessageDispatcher::getInstance()->send(message);
    }

    // Returns a copy made under the lock, so the caller can compare it while further requests are
    // being recorded.
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> guard(lock_);
        return requests_;
    }

  private:
    Answer answer_;
    std::mutex lock_;
    std::vector<std::string> requests_;
};

// The values go into the XML unescaped, so the UI type must not contain markup characters.
std::shared_ptr<UbrixUIDescriptor> descriptorFor(const std::string& uiType, int storeId, int affiliateId) {
    auto descriptor = std::make_shared<UbrixUIDescriptor>();
    descriptor->parse("<UbrixUIDescriptor><UIType>" + uiType +
                      "</UIType><Version>2.1</Version>"
                      "<OutputFormat>1</OutputFormat><StoreID>" +
                      std::to_string(storeId) + "</StoreID><AffiliateID>" + std::to_string(affiliateId) +
                      "</AffiliateID></UbrixUIDescriptor>");
    return descriptor;
}

// A descriptor whose XML form cannot be written.
class UnwritableDescriptor : public UbrixUIDescriptor {
  public:
    std::string toXml() override { return ""; }
};

// A valid UI descriptor that is not a UbrixUIDescriptor: its context exists in the holder but has
// the wrong type, which must fail just as a missing context does.
class OtherDescriptor : public UIDescriptor {
  public:
    OtherDescriptor() : UIDescriptor(nullptr) {}
    std::string getDirectory() override { return ""; }
    void load() override {}
    void parse(const std::string&) override {}
    std::string toXml() override { return "<Other/>"; }
};

class HCInitClientFunctorTest : public ::testing::Test {
  protected:
    // The default UI type and the contexts live in process-wide singletons and are not removed
    // afterwards, hence UI type names that belong to this suite.
    static void SetUpTestSuite() {
        ServiceProxy::getInstance().setDefaultUIType("initclient-default");
        UIContextHolder::getInstance().putContext("initclient-default",
                                                  descriptorFor("initclient-default", 42, 7));
        UIContextHolder::getInstance().putContext("unwritable", std::make_shared<UnwritableDescriptor>());
        UIContextHolder::getInstance().putContext("other", std::make_shared<OtherDescriptor>());
    }

    // Reads the descriptor back from the holder, so the expected text comes from the same object
    // the functor looks up.
    std::string descriptorXml() {
        return UIContextHolder::getInstance().getContext("initclient-default")->toXml();
    }

    HCInitClientFunctor functor;
    // ResponseCodes is there on purpose: its name contains "Response", so it shows what the
    // renaming does to longer element names.
    StandInUpdateService service{[](const std::string&, const std::string&) {
        return StandInUpdateService::Reply{
            "SUCCESS",
            "<Response><statusMessage>Success</statusMessage><ResponseCodes>1</ResponseCodes></Response>"};
    }};
};

TEST_F(HCInitClientFunctorTest, WrapsDescriptorAndRenamedReplyInOneResponse) {
    // Without a uitype parameter the default UI type is used. The storeid of 999 is there to show
    // that it neither alters the descriptor nor reaches the service.
    const std::string result = functor.execute({{"domId", "d1"}, {"storeid", "999"}},
                                               "UpdateServiceProxySkeleton/init", "GET / HTTP/1.1");
    ASSERT_FALSE(descriptorXml().empty());
    EXPECT_NE(descriptorXml().find("<StoreID>42</StoreID>"), std::string::npos);
    EXPECT_EQ(result,
              "<Response>" + descriptorXml() +
                  "<UbrixSessionProperties><statusMessage>Success</statusMessage>"
                  "<UbrixSessionPropertiesCodes>1</UbrixSessionPropertiesCodes></UbrixSessionProperties>"
                  "</Response>");
    // Comparing the whole list proves three things at once: one request was sent, domId was
    // wrapped in an element named after the operation, and storeid was left out.
    EXPECT_EQ(service.requests(), std::vector<std::string>{"init <init><domId>d1</domId></init>"});
}

TEST_F(HCInitClientFunctorTest, AppendsTheFirstWaitingEventAndTakesIt) {
    const auto registry = ReliableListener::getInstance();
    registry->addEvent(Event("<Event>first</Event>", ""));
    registry->addEvent(Event("<Event>second</Event>", ""));
    const std::string result =
        functor.execute({{"uitype", "initclient-default"}}, "UpdateServiceProxySkeleton/init", "");
    const std::string tail = "</UbrixSessionProperties><Event>first</Event></Response>";
    // The event belongs after the session properties and just before the closing Response tag, so
    // comparing the end of the document is enough.
    EXPECT_EQ(result.substr(result.size() - tail.size()), tail);
    EXPECT_EQ(registry->takeEvent()->text, "<Event>second</Event>");
    // The queue is shared by the whole process; taking the second event leaves it empty for later
    // tests.
    EXPECT_EQ(registry->takeEvent(), nullptr);
}

TEST_F(HCInitClientFunctorTest, FailsWithPlainTextWithoutAUsableDescriptor) {
    struct {
        const char* uiType;
        const char* message;
    } cases[] = {
        {"no-such-ui", "Couldn't find the UbrixUIDescriptor of the UI type."},
        {"other", "Couldn't find the UbrixUIDescriptor of the UI type."},
        {"unwritable", "Couldn't serialize the UbrixUIDescriptor."},
    };
    // Queued before the failures so that the check at the end can tell whether one of them
    // consumed it.
    ReliableListener::getInstance()->addEvent(Event("<Event>kept</Event>", ""));
    for (const auto& c : cases) {
        try {
            functor.execute({{"uitype", c.uiType}}, "UpdateServiceProxySkeleton/init", "");
            ADD_FAILURE() << c.uiType << " did not fail";
        } catch (const FunctorException& error) {
            EXPECT_STREQ(error.what(), c.message) << c.uiType;
        }
    }
    // Only the unwritable descriptor got as far as the request; no failure used up the waiting event.
    EXPECT_EQ(service.requests().size(), 1u);
    EXPECT_EQ(ReliableListener::getInstance()->takeEvent()->text, "<Event>kept</Event>");
}

// Registers its own default UI type, because with no parameters the functor would otherwise fail
// for want of a descriptor before the service's error could come back. The error XML must arrive
// unchanged as the exception text.
TEST(HCInitClientFunctor, ErrorReplyOfTheServicePassesThrough) {
    ServiceProxy::getInstance().setDefaultUIType("initclient-error");
    UIContextHolder::getInstance().putContext("initclient-error", descriptorFor("initclient-error", 1, 2));
    StandInUpdateService service([](const std::string&, const std::string&) {
        return StandInUpdateService::Reply{"ERROR", "<Error><statusMessage>Denied</statusMessage></Error>"};
    });
    HCInitClientFunctor functor;
    try {
        functor.execute({}, "UpdateServiceProxySkeleton/init", "");
        ADD_FAILURE() << "no exception";
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(), "<Error><statusMessage>Denied</statusMessage></Error>");
    }
}

class HCSetUserPreferenceFunctorTest : public ::testing::Test {
  protected:
    // The n-th reply (1-based) reports success unless n is in `failing`.
    std::vector<int> failing;
    int answered = 0;
    // Declared after the members its lambda uses, so they exist before it subscribes and outlive
    // its unsubscribing. A refusal keeps the message type SUCCESS and differs only in
    // statusMessage, so the functor has to judge by the document. With failing = {1}, the first
    // reply says Refused and the second Success.
    StandInUpdateService service{[this](const std::string&, const std::string&) {
        ++answered;
        const bool success = std::find(failing.begin(), failing.end(), answered) == failing.end();
        return StandInUpdateService::Reply{
            "SUCCESS", "<r><statusMessage>" + std::string(success ? "Success" : "Refused") +
                           "</statusMessage><n>" + std::to_string(answered) + "</n></r>"};
    }};
    HCSetUserPreferenceFunctor functor;
    const std::string key = "UpdateServiceProxySkeleton/setUpdateSetting";
};

// sessionId is not treated specially here: it counts as a parameter, giving three requests, and n
// = 3 in the result identifies the third reply.
TEST_F(HCSetUserPreferenceFunctorTest, SendsOneRequestPerParameterAndReturnsTheLastReply) {
    const std::string result = functor.execute({{"b", "2"}, {"a", "1"}, {"sessionId", "ux"}}, key, "");
    EXPECT_EQ(result, "<r><statusMessage>Success</statusMessage><n>3</n></r>");
    ASSERT_EQ(service.requests().size(), 3u);
    for (const auto& request : service.requests())
        EXPECT_EQ(request.rfind("setUpdateSetting <setUpdateSetting>", 0), 0u);
}

// Refusing the first reply makes the outcome independent of which parameter is sent first: either
// way one request goes out and its refusal is returned.
TEST_F(HCSetUserPreferenceFunctorTest, StopsAtTheFirstReplyWithoutSuccess) {
    failing = {1};
    const std::string result = functor.execute({{"a", "1"}, {"b", "2"}}, key, "");
    EXPECT_EQ(result, "<r><statusMessage>Refused</statusMessage><n>1</n></r>");
    EXPECT_EQ(service.requests().size(), 1u);
}

// With no parameters the loop has no reply to hand back, so the result is empty and no exception
// is thrown.
TEST_F(HCSetUserPreferenceFunctorTest, NoParametersSendNothing) {
    EXPECT_EQ(functor.execute({}, key, ""), "");
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(HCSetUserPreferenceFunctorTest, UnknownKeyBecomesAStatusDocument) {
    try {
        functor.execute({{"a", "1"}}, "UpdateServiceProxySkeleton/noSuchOperation", "");
        ADD_FAILURE() << "no exception";
    } catch (const std::logic_error& error) {
        EXPECT_EQ(std::string(error.what()).find("<statusCode>-13</statusCode>") != std::string::npos, true)
            << error.what();
    }
    EXPECT_TRUE(service.requests().empty());
}

}  // namespace
