// Update-service events from the bus queued on the listener's Socket, in one form shared by every
// listener, and the control event, which the connection sends by itself every 10 seconds once its
// sender is set. Destruction unsubscribes first: the
// bus returns only when no delivery to this listener is in progress, so none is inside it when the
// members go.
#include "service_proxy/HCServiceProxyWebSocketListener.h"

#include "LocalMessage.h"
#include "MessageDispatcher.h"
#include "service_proxy/SharedEvent.h"

HCServiceProxyWebSocketListener::HCServiceProxyWebSocketListener(bool reliable)
    : WebSocketListener(reliable) {
    unsubscribeOnDestroy = true;
    if (MessageDispatcher* bus = MessageDispatcher::getInstance()) {
        bus->subscribe(this, kEventTopicPattern);
        subscribed_ = true;
    }
}

HCServiceProxyWebSocketListener::~HCServiceProxyWebSocketListener() {
    if (subscribed_) {
        if (MessageDispatcher* bus = MessageDispatcher::getInstance())
            bus->unsubscribe(this, kEventTopicPattern);
    }
}

void HCServiceProxyWebSocketListener::onOpen(const std::string& request) {
    WebSocketListener::onOpen(request);
}

void HCServiceProxyWebSocketListener::onClose() {
    WebSocketListener::onClose();
}

void HCServiceProxyWebSocketListener::onSenderChanged(MessageSenderPtr previous, MessageSenderPtr next) {
    if (previous) previous->stop();
    if (next) next->sendEvery(kControlEvent, kControlPeriod);
}

void HCServiceProxyWebSocketListener::receive(std::shared_ptr<LocalMessage> message) {
    try {
        // The same message reaches every listener: its text, JSON and frames are made once for all.
        if (OutgoingMessagePtr event = sharedEventOf(message)) sendShared(std::move(event));
    } catch (const std::exception&) {
        // A lost event is not reported to the bus or the browser.
    }
}
