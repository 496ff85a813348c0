// Update-service events from the bus, and a control event every 10 seconds, queued on the listener's
// Socket. Destruction unsubscribes first: the bus returns from unsubscribe only when no delivery to this
// sink is in progress, so no bus thread can still be inside receive when the members go.
#include "agent/src/util/HCServiceProxy/HCServiceProxyWebSocketListener.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "LocalMessage.h"
#include "MessageDispatcher.h"
#include "agent/src/util/HCServiceProxy/XMLPayload.h"

HCServiceProxyWebSocketListener::HCServiceProxyWebSocketListener(bool reliable)
    : WebSocketListener(reliable) {
    unsubscribeOnDestroy = true;
    if (MessageDispatcher* bus = MessageDispatcher::getInstance()) {
        bus->subscribe(this, kEventTopicPattern);
        subscribed_ = true;
    }
    keepAlive_ = std::jthread([this](std::stop_token stopToken) { keepAliveLoop(stopToken); });
}

HCServiceProxyWebSocketListener::~HCServiceProxyWebSocketListener() {
    if (subscribed_) {
        if (MessageDispatcher* bus = MessageDispatcher::getInstance())
            bus->unsubscribe(this, kEventTopicPattern);
    }
    keepAlive_.request_stop();
    if (keepAlive_.joinable()) keepAlive_.join();
    keepAlive_ = std::jthread();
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

void HCServiceProxyWebSocketListener::keepAliveLoop(std::stop_token stopToken) {
    std::mutex sleepLock;
    std::condition_variable_any wake;
    std::unique_lock<std::mutex> guard(sleepLock);
    while (!stopToken.stop_requested()) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Nothing but a stop request wakes this wait before the 10 seconds are up.
        wake.wait_until(guard, stopToken, until, [] { return false; });
        if (stopToken.stop_requested()) break;
        send(kControlEvent);
    }
}
