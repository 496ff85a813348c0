// One sink for every events connection: an event is read out of its payload, converted and framed once,
// on the bus's thread, before any loop needs it, so that the loops writing it never wait for each other.
// A payload that is not XML sends nothing; a failure is dropped, as the bus is not told about lost events.
#include "service_proxy/UpdateServiceEvents.h"

#include <exception>
#include <optional>
#include <string>

#include "LocalMessage.h"
#include "MessageDispatcher.h"
#include "service_proxy/XMLPayload.h"
#include "websocket/OutgoingMessage.h"
#include "websocket/SocketLoop.h"

UpdateServiceEvents& UpdateServiceEvents::getInstance() {
    static UpdateServiceEvents instance;
    return instance;
}

UpdateServiceEvents::~UpdateServiceEvents() {
    unsubscribe();
}

void UpdateServiceEvents::subscribe() {
    std::lock_guard<std::mutex> guard(lock_);
    if (subscribed_) return;
    MessageDispatcher* bus = MessageDispatcher::getInstance();
    if (bus == nullptr) return;
    bus->subscribe(this, kEventTopicPattern);
    subscribed_ = true;
}

void UpdateServiceEvents::unsubscribe() {
    std::lock_guard<std::mutex> guard(lock_);
    if (!subscribed_) return;
    subscribed_ = false;
    // Waits out a delivery in progress, which takes no lock of this object.
    if (MessageDispatcher* bus = MessageDispatcher::getInstance()) bus->unsubscribe(this, kEventTopicPattern);
}

bool UpdateServiceEvents::isSubscribed() {
    std::lock_guard<std::mutex> guard(lock_);
    return subscribed_;
}

void UpdateServiceEvents::receive(std::shared_ptr<LocalMessage> message) {
    try {
        const std::optional<std::string> xml = xmlFromMessage(message);
        if (!xml) return;
        auto event = std::make_shared<const OutgoingMessage>(*xml);
        // What a browser's connection takes: RFC 6455, the coding JSON.
        event->frame(WebSocketProtocol::Kind::Rfc6455, true);
        SocketLoop::postToAll(event);
    } catch (const std::exception&) {
        // A lost event is not reported to the bus or the browser.
    }
}
