// One event listener per web socket connection; the path alone decides whether it is reliable.
#include "service_proxy/HCServiceProxyWebSocketListenerFactory.h"

#include "service_proxy/HCServiceProxyWebSocketListener.h"

std::shared_ptr<WebSocketListener> HCServiceProxyWebSocketListenerFactory::create(const std::string& path) {
    const bool reliable = path.find("StoreInterface/noReliableEvent.ws") == std::string::npos;
    return std::make_shared<HCServiceProxyWebSocketListener>(reliable);
}
