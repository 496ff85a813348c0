// The sample update service on the real bus: requests go to the operation's target topic with a private
// reply topic, as the plug-in sends them; replies and events are taken by a sink of this test. The
// operations come from the plug-in's own catalogue, so a catalogue row the service does not answer, or
// answers for another document, fails here.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <regex>
#include <set>

#include "BusPayload.h"
#include "IMessageSink.h"
#include "LocalMessage.h"
#include "MessageDispatcher.h"
#include "SampleUpdateService.h"
#include "ServiceOperations.h"
#include "UUId.h"
#include "service_proxy/HCServiceProxyConfig.h"

namespace {

// Sends requests to the started service over the process's one dispatcher and checks the replies
// and events that come back. send puts a request on kTarget plus the operation name; call then
// waits in the replies sink for the message that carries the same correlation id, while the events
// sink gathers what is published under kEvents. Delivery runs through receive, and tests read the
// sinks through waitFor and count under the same mutex. SetUp starts the service and subscribes
// both sinks before a request goes out, and TearDown stops it again.
const std::string kTarget = "target:/OrvikUpdater/UpdateServiceProxySkeleton/v0_7/";
const std::string kEvents = "event:/OrvikUpdater/UpdateServiceProxySkeleton/v0_7/";

// Keeps what it receives until it is destroyed. Nothing is taken out, so a search also finds a
// message that arrived before the search began, and two searches can return the same one.
class CollectingSink : public IMessageSink {
  public:
    // The body runs before the members are destroyed, so the sink leaves the bus while its mutex
    // and deque still exist.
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
        // The predicate is tried before the first sleep, after each wake-up and once more at the
        // time-out, so a message stored earlier is found without waiting. The scan restarts at the
        // oldest message each time.
        arrived_.wait_for(lock, std::chrono::seconds(5), [&] {
            for (const auto& message : messages_) {
                // This runs with the mutex held, and std::mutex is not recursive, so the test must
                // not call count or waitFor on the same sink.
                if (test(*message)) {
                    found = message;
                    return true;
                }
            }
            return false;
        });
        // Still null if the time ran out, so callers assert on the pointer before they depend on
        // it.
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
    // Both subscriptions are in place before the test body sends its first request, so a quick
    // reply or event still finds its sink.
    void SetUp() override {
        startSampleUpdateService(std::chrono::milliseconds(2));
        bus->subscribe(&replies, replyTopic);
        bus->subscribe(&events, kEvents + "*");
    }
    // Also runs after a test that has already stopped the service itself, so stopping must work a
    // second time.
    void TearDown() override { stopSampleUpdateService(); }

    // Returns without waiting. The correlation id is not set here but comes with the new
    // CommonMessageProperties, and it is handed back so that the caller can recognise the reply.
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
        // The reply may arrive between send and this wait; the sink has stored it by then.
        // Matching on the id keeps replies to earlier calls from being mistaken for this one.
        return replies.waitFor(
            [&](const LocalMessage& reply) { return reply.getCorrelationId().getValue() == id.getValue(); });
    }

    static std::string text(const std::shared_ptr<LocalMessage>& message) {
        return sample_service::payloadXml(message).value_or("(no XML payload)");
    }

    // Takes the text after the first open mark up to the next close mark: in "<a>12</a>" the marks
    // sit at 0 and 5, which gives substr(3, 2), "12". Without the open mark the result is empty;
    // without the close mark it is the rest of the text, because substr clamps the huge length.
    static std::string between(const std::string& text, const std::string& open, const std::string& close) {
        const auto start = text.find(open);
        if (start == std::string::npos) return "";
        const auto end = text.find(close, start + open.size());
        return text.substr(start + open.size(), end - start - open.size());
    }

    MessageDispatcher* bus = MessageDispatcher::getInstance();
    // A fresh id for each fixture, so replies belonging to another test go to a different topic.
    std::string replyTopic = "target://" + UUId().getValue();
    CollectingSink replies;
    CollectingSink events;
};

TEST_F(SampleUpdateServiceBusTest, AnswersOnTheReplyTopicWithSuccessOrError) {
    auto init = call("init", "<init><domId>page</domId></init>");
    ASSERT_TRUE(init);
    EXPECT_EQ(init->getMessageType(), "SUCCESS");
    EXPECT_EQ(init->getTargetTopic(), replyTopic);
    // Replies spell the element uiSessionId while requests use uisessionId, and the search is
    // case-sensitive, so the two spellings cannot be swapped.
    const std::string session = between(text(init), "<uiSessionId>", "</uiSessionId>");
    EXPECT_FALSE(session.empty()) << text(init);
    EXPECT_NE(
        text(init).find("<Status><statusCode>0</statusCode><statusMessage>Success</statusMessage></Status>"),
        std::string::npos);

    // The session element is present but empty, and the refusal must still come back as a message
    // on the reply topic.
    auto refused = call("getUIState", "<getUIState><uisessionId></uisessionId></getUIState>");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->getMessageType(), "ERROR");
    EXPECT_EQ(between(text(refused), "<statusCode>", "</statusCode>"), "1");
}

// The catalogue's template with every placeholder filled from values (an unknown one left empty, as the
// plug-in leaves it).
std::string fillTemplate(const std::string& xmlTemplate, const std::map<std::string, std::string>& values) {
    // Matches one brace pair with no brace inside and captures the name. The regex is a named
    // object because the iterators keep a pointer to it.
    const std::regex placeholder(R"(\{([^{}]*)\})");
    std::string filled;
    auto last = xmlTemplate.cbegin();
    for (std::sregex_iterator match(xmlTemplate.begin(), xmlTemplate.end(), placeholder), end; match != end;
         ++match) {
        // Copies the plain text since the previous placeholder. For "<a>{x}</a>" with x as 1, this
        // adds "<a>", then "1" follows, and the final append adds "</a>". Values go in unescaped,
        // so they must already be valid XML text.
        filled.append(last, (*match)[0].first);
        const auto value = values.find((*match)[1].str());
        if (value != values.end()) filled += value->second;
        last = (*match)[0].second;
    }
    return filled.append(last, xmlTemplate.cend());
}

TEST_F(SampleUpdateServiceBusTest, EveryCatalogueOperationIsAnsweredForItsOwnTemplate) {
    const HCServiceProxyConfig catalogue;
    const std::vector<std::string> keys = catalogue.getKeys();
    ASSERT_FALSE(keys.empty());
    const std::string initTemplate = catalogue.getEntry("UpdateServiceProxySkeleton/init").xmlTemplate;
    for (const std::string& key : keys) {
        const HCServiceProxyConfigEntry entry = catalogue.getEntry(key);
        SCOPED_TRACE(key);
        // A session of its own for each call, so that quit ends no other call's session.
        auto init = call("init", fillTemplate(initTemplate, {{"domId", "page"}}));
        ASSERT_TRUE(init);
        const std::string session = between(text(init), "<uiSessionId>", "</uiSessionId>");
        ASSERT_FALSE(session.empty()) << text(init);
        const std::map<std::string, std::string> values = {
            {"domId", "page"},     {"uiSessionId", session},
            {"accepted", "true"},  {"updateId", "ORV-2026-1115"},
            {"from", "0"},         {"count", "10"},
            {"filter", "all"},     {"sort", "newest"},
            {"key", "autoCheck"},  {"value", "true"},
            {"uimode", "visible"},
        };
        // The loop runs against one started service, so what an earlier key changed is still in
        // force here. That is why a refusal over state is accepted below.
        auto reply = call(entry.operation, fillTemplate(entry.xmlTemplate, values));
        ASSERT_TRUE(reply) << entry.operation << " got no reply";
        const std::string code = between(text(reply), "<statusCode>", "</statusCode>");
        // The service knows the operation and takes its document; what it answers depends on its state
        // (an update no check has found yet, a check that is not running).
        EXPECT_NE(code, "6") << text(reply);
        EXPECT_NE(code, "8") << text(reply);
        // The message type and the status code must agree: SUCCESS goes with 0 and ERROR with the
        // rest.
        EXPECT_EQ(reply->getMessageType(), code == "0" ? "SUCCESS" : "ERROR") << text(reply);
    }
}

TEST_F(SampleUpdateServiceBusTest, EveryCatalogueTopicRefusesAnotherDocument) {
    for (const std::string& key : HCServiceProxyConfig().getKeys()) {
        const std::string operation = HCServiceProxyConfig().getEntry(key).operation;
        // Well-formed XML with a foreign root element and no session. Code 6 is expected for init
        // as for the others, so the document is judged before the session is.
        auto reply = call(operation, "<x/>");
        ASSERT_TRUE(reply) << operation << " got no reply";
        EXPECT_EQ(reply->getMessageType(), "ERROR") << operation;
        EXPECT_EQ(between(text(reply), "<statusCode>", "</statusCode>"), "6") << operation;
    }
}

TEST_F(SampleUpdateServiceBusTest, AnswersNoOperationOutsideTheCatalogue) {
    std::set<std::string> catalogued;
    const HCServiceProxyConfig catalogue;
    for (const std::string& key : catalogue.getKeys()) catalogued.insert(catalogue.getEntry(key).operation);
    // The reverse of the tests above: they start from the catalogue and look for an answer, this
    // one starts from the service's own table.
    for (const auto& row : sample_service::serviceOperations()) {
        EXPECT_TRUE(catalogued.count(row.operation))
            << row.operation << " is answered but not in the catalogue";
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
    // Searches from the oldest event again, so it succeeds even if the check ended while the
    // progress event was being examined. The order of the two events is not tested here.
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
    // Stops while the check just started may still be running, so a service that kept working
    // would show up as further events.
    stopSampleUpdateService();
    // Deliveries already under way have to land before the counts are taken, or they would look
    // like answers given after the stop.
    ASSERT_TRUE(bus->drain(5000));
    const size_t repliesBefore = replies.count();
    const size_t eventsBefore = events.count();
    // Uses send, not call, since no reply is expected and call would sit out its five seconds. The
    // second drain gives a wrong answer the chance to arrive before the counts are compared.
    send("getUIState", "<getUIState><uisessionId>" + session + "</uisessionId></getUIState>");
    ASSERT_TRUE(bus->drain(5000));
    EXPECT_EQ(replies.count(), repliesBefore);
    EXPECT_EQ(events.count(), eventsBefore);
}

}  // namespace
