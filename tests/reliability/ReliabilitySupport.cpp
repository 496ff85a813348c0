// The reliability tests' update service on the bus.
#include "ReliabilitySupport.h"

#include <utility>

#include "MessageDispatcher.h"
#include "service_proxy/XMLPayload.h"

namespace reliability {

const char* const kEventsPath = "/UpdateServiceProxySkeleton/allEvents.ws";

namespace {

const std::string kServiceTopics = "target:/OrvikUpdater/UpdateServiceProxySkeleton/v0_7/*";
const std::string kEventTopic = "event:/OrvikUpdater/UpdateServiceProxySkeleton/v0_7/";

std::string requestXml(const LocalMessage& message) {
    return xmlFromPayload(message.getPayload()).value_or("");
}

}  // namespace

BusService::BusService() {
    MessageDispatcher::getInstance()->subscribe(this, kServiceTopics);
}

BusService::~BusService() {
    MessageDispatcher::getInstance()->unsubscribe(this, "");
}

void BusService::holdAll(bool on) {
    std::lock_guard<std::mutex> guard(lock);
    hold = on;
}

bool BusService::waitForHeld(size_t count, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> guard(lock);
    return arrived.wait_for(guard, limit, [&] { return held.size() >= count; });
}

std::vector<std::shared_ptr<LocalMessage>> BusService::takeHeld() {
    std::lock_guard<std::mutex> guard(lock);
    return std::exchange(held, {});
}

size_t BusService::answered() {
    std::lock_guard<std::mutex> guard(lock);
    return answered_;
}

std::shared_ptr<LocalMessage> BusService::replyTo(const LocalMessage& request) {
    CommonMessageProperties properties;
    properties.messageType = "SUCCESS";
    properties.targetTopic = request.getReplyTopic();
    properties.correlationId = request.getCorrelationId();
    auto reply = std::make_shared<LocalMessage>(properties);
    reply->setPayload(
        std::make_shared<XMLPayload>("<Response><echo>" + requestXml(request) + "</echo></Response>"));
    return reply;
}

void BusService::receive(std::shared_ptr<LocalMessage> message) {
    std::unique_lock<std::mutex> guard(lock);
    if (hold) {
        held.push_back(std::move(message));
        arrived.notify_all();
        return;
    }
    ++answered_;
    guard.unlock();
    MessageDispatcher::getInstance()->send(replyTo(*message));
}

void publishEvent(const std::string& name, const std::string& xml) {
    CommonMessageProperties properties;
    properties.messageType = "EVENT";
    properties.targetTopic = kEventTopic + name;
    auto message = std::make_shared<LocalMessage>(properties);
    message->setPayload(std::make_shared<XMLPayload>(xml));
    MessageDispatcher::getInstance()->send(message);
}

}  // namespace reliability
