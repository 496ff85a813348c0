// Update-service events from the bus, and a control event every 10 seconds from the shared timer, queued
// on the listener's Socket. Destruction unsubscribes and deregisters first: the bus and the timer return
// only when no delivery or control event to this listener is in progress, so neither is inside it when
// the members go.
#include "service_proxy/HCServiceProxyWebSocketListener.h"

#include "LocalMessage.h"
#include "MessageDispatcher.h"
#include "service_proxy/ControlEventTimer.h"
#include "service_proxy/XMLPayload.h"

namespace {

// Every listener's control events come from this one timer; it lives until the library unloads, by when
// the last listener has gone and its thread has been joined.
ControlEventTimer& controlEvents() {
    static ControlEventTimer timer(HCServiceProxyWebSocketListener::kControlEvent,
                                   ControlEventTimer::kPeriod);
    return timer;
}

}  // namespace

HCServiceProxyWebSocketListener::HCServiceProxyWebSocketListener(bool reliable)
    : WebSocketListener(reliable) {
    unsubscribeOnDestroy = true;
    if (MessageDispatcher* bus = MessageDispatcher::getInstance()) {
        bus->subscribe(this, kEventTopicPattern);
        subscribed_ = true;
    }
    // Last, so that a constructor that throws leaves nothing registered.
    controlEvents().add(this);
}

HCServiceProxyWebSocketListener::~HCServiceProxyWebSocketListener() {
    if (subscribed_) {
        if (MessageDispatcher* bus = MessageDispatcher::getInstance())
            bus->unsubscribe(this, kEventTopicPattern);
    }
    controlEvents().remove(this);
}

void HCServiceProxyWebSocketListener::onOpen(const std::string& request) {
    WebSocketListener::onOpen(request);
}

void HCServiceProxyWebSocketListener::onClose() {
    WebSocketListener::onClose();
}

void HCServiceProxyWebSocketListener::onSenderChanged(MessageSenderPtr previous, MessageSenderPtr /*next*/) {
    if (previous) previous->stop();
}

void HCServiceProxyWebSocketListener::receive(std::shared_ptr<LocalMessage> message) {
    try {
        const std::optional<std::string> xml = xmlFromMessage(message);
        if (xml) send(*xml);
    } catch (const std::exception&) {
        // A lost event is not reported to the bus or the browser.
    }
}
