// One event listener per web socket connection; the path alone decides whether it is reliable.
#include "agent/src/util/HCServiceProxy/HCServiceProxyWebSocketListenerFactory.h"

#include "agent/src/util/HCServiceProxy/HCServiceProxyWebSocketListener.h"

std::shared_ptr<WebSocketListener> HCServiceProxyWebSocketListenerFactory::create(const std::string& path) {
    const bool reliable = path.find("StoreInterface/noReliableEvent.ws") == std::string::npos;
    return std::make_shared<HCServiceProxyWebSocketListener>(reliable);
}
