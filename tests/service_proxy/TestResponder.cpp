// The update service's stand-in for the service tests.
#include "TestResponder.h"

#include <chrono>

#include "MessageDispatcher.h"
#include "service_proxy/XMLPayload.h"

namespace servicetest {

std::shared_ptr<ISerializable> xmlPayload(const std::string& xml) {
    return std::make_shared<XMLPayload>(xml);
}

std::string requestXml(const LocalMessage& request) {
    return xmlFromPayload(request.getPayload()).value_or("");
}

TestResponder::TestResponder(std::string topic) {
    MessageDispatcher::getInstance()->subscribe(this, topic);
}

TestResponder::~TestResponder() {
    MessageDispatcher::getInstance()->unsubscribe(this, "");
}

void TestResponder::setScript(Script newScript) {
    std::lock_guard<std::mutex> guard(lock);
    script = std::move(newScript);
}

void TestResponder::answerAlways(const std::string& messageType, const std::string& xml) {
    // Both strings are captured by value because the script outlives this call; a new payload is
    // built for each request.
    setScript([messageType, xml](const LocalMessage&) {
        return std::vector<Answer>{{messageType, xmlPayload(xml)}};
    });
}

void TestResponder::holdAll() {
    setScript(nullptr);
}

bool TestResponder::waitForRequests(std::size_t count) {
    std::unique_lock<std::mutex> guard(lock);
    // The predicate is checked before sleeping, so requests that came earlier count too. received
    // never shrinks: after two handled requests, a test waits for 3 to see the next one.
    return arrived.wait_for(guard, std::chrono::seconds(10), [&] { return received.size() >= count; });
}

std::vector<std::shared_ptr<LocalMessage>> TestResponder::requests() {
    std::lock_guard<std::mutex> guard(lock);
    return received;
}

void TestResponder::reply(const LocalMessage& request, const Answer& answer) {
    CommonMessageProperties header;
    header.messageType = answer.messageType;
    // The request's reply topic and correlation id are copied so that the answer can be matched to
    // this request.
    header.targetTopic = request.getReplyTopic();
    header.correlationId = request.getCorrelationId();
    auto message = std::make_shared<LocalMessage>(header);
    message->setPayload(answer.payload);
    MessageDispatcher::getInstance()->send(message);
}

void TestResponder::receive(std::shared_ptr<LocalMessage> message) {
    Script current;
    {
        std::lock_guard<std::mutex> guard(lock);
        received.push_back(message);
        // The script is copied under the lock and run after its release, so a script may call
        // requests or setScript without deadlock, and a slow one blocks nobody. Waiters wake
        // before the reply goes out, so waitForRequests returning does not mean the request was
        // answered.
        current = script;
        arrived.notify_all();
    }
    // An empty function, as holdAll sets, means the request is only recorded.
    if (current) {
        for (const Answer& answer : current(*message)) {
            reply(*message, answer);
        }
    }
}

}  // namespace servicetest
