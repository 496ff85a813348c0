// The update services' topics and messages on the agent's bus. Stateless.
#include "ServiceBus.h"

#include "BusPayload.h"
#include "MessageDispatcher.h"
#include "ServiceOperations.h"

namespace update_service {

namespace {

const std::string kTargetPrefix = "target:/OrvikUpdater/UpdateServiceProxySkeleton/v0_7/";
const std::string kEventPrefix = "event:/OrvikUpdater/UpdateServiceProxySkeleton/v0_7/";

}  // namespace

void subscribeOperations(IMessageSink* sink) {
    MessageDispatcher* bus = MessageDispatcher::getInstance();
    for (const auto& operation : serviceOperations())
        bus->subscribe(sink, kTargetPrefix + operation.operation);
}

std::string operationOf(const LocalMessage& request) {
    const std::string& target = request.getTargetTopic();
    return target.compare(0, kTargetPrefix.size(), kTargetPrefix) == 0 ? target.substr(kTargetPrefix.size())
                                                                       : "";
}

void sendReply(const LocalMessage& request, const ServiceReply& reply) {
    CommonMessageProperties properties;
    properties.messageType = reply.success ? "SUCCESS" : "ERROR";
    properties.targetTopic = request.getReplyTopic();
    properties.correlationId = request.getCorrelationId();
    auto answer = std::make_shared<LocalMessage>(properties);
    answer->setPayload(std::make_shared<XMLPayload>(reply.xml));
    MessageDispatcher::getInstance()->send(answer);
}

void publishEvents(const std::vector<ServiceEvent>& events) {
    MessageDispatcher* bus = MessageDispatcher::getInstance();
    for (const auto& event : events) {
        CommonMessageProperties properties;
        properties.messageType = event.type;
        properties.targetTopic = kEventPrefix + event.topicName;
        auto message = std::make_shared<LocalMessage>(properties);
        message->setPayload(std::make_shared<XMLPayload>(event.xml));
        bus->send(message);
    }
}

}  // namespace update_service
