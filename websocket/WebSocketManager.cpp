// Binds a ".ws" request to the listener its name asks for and serves it on the calling worker. The
// registry is filled during start before any worker runs, so lookups take no lock.
#include "websocket/WebSocketManager.h"

#include "request/RequestRoute.h"
#include "websocket/WebSocketListener.h"

WebSocketManager& WebSocketManager::getInstance() {
    static WebSocketManager instance;
    return instance;
}

std::string WebSocketManager::nameOfPath(const std::string& path) {
    // The router's own rule: a path it would not route here names no listener.
    const size_t end = webSocketMarkOf(path);
    if (end == std::string::npos || end == 0) return std::string();
    return path.substr(1, end - 1);
}

void WebSocketManager::registerFactory(const std::string& name, WebSocketListenerFactoryPtr factory) {
    factories_.emplace(name, std::move(factory));
}

// The Socket was made with the request's coding, which its frames follow.
MessagePtr WebSocketManager::handle(std::string /*parameters*/, std::string uri, MessageSenderPtr sender,
                                    int32_t /*responseCoding*/) {
    const std::string name = nameOfPath(uri);
    auto found = factories_.find(name);
    if (sender && sender->servesWebSocket() && !name.empty() && found != factories_.end()) {
        WebSocketListenerFactoryPtr factory = found->second;
        WebSocketListenerPtr listener = factory->create(uri);
        if (listener) {
            sender->setListener(listener);
            listener->setSender(sender);
            sender->run(uri);
        }
    }
    // The socket has done all the writing there is; the front adds nothing.
    return std::make_shared<Message>(Message::WebSocketServed, std::string());
}
