// Routing of one request to the receiver its URI names. The receivers are process-wide and lock for
// themselves; the router itself lives on the calling worker's stack.
#include "front/MessageRouter.h"

#include <utility>

#include "front/ResourcesStorage.h"
#include "service_proxy/ServiceProxy.h"
#include "websocket/WebSocketManager.h"

MessageReceiver& MessageRouter::receiverOf(Route route) {
    switch (route) {
        case Route::ServiceProxy:
            return ServiceProxy::getInstance();
        case Route::WebSocket:
            return WebSocketManager::getInstance();
        case Route::Resources:
            break;
    }
    return ResourcesStorage::getInstance();
}

MessageReceiver& MessageRouter::selectReceiver(std::string uri) {
    return receiverOf(routeOf(uri));
}

MessagePtr MessageRouter::route(Route route, std::string parameters, std::string uri,
                                MessageSenderPtr sender) {
    MessageReceiver& receiver = receiverOf(route);
    receiver.responseCoding = responseCoding;
    return receiver.handle(std::move(parameters), std::move(uri), std::move(sender));
}

MessagePtr MessageRouter::route(std::string parameters, std::string uri, MessageSenderPtr sender) {
    const Route chosen = routeOf(uri);
    return route(chosen, std::move(parameters), std::move(uri), std::move(sender));
}
