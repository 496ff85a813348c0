// The events listener: its connection is written every update-service event by the loop that serves it,
// and sends the control event by itself every 10 seconds once its sender is set.
#include "service_proxy/HCServiceProxyWebSocketListener.h"

HCServiceProxyWebSocketListener::HCServiceProxyWebSocketListener(bool reliable)
    : WebSocketListener(reliable) {}

HCServiceProxyWebSocketListener::~HCServiceProxyWebSocketListener() = default;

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
