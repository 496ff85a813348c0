// The web socket running flag's one process-wide instance.
#include "websocket/WebSocketMessenger.h"

#include "websocket/SocketLoop.h"

WebSocketMessenger& WebSocketMessenger::getInstance() {
    static WebSocketMessenger instance;
    return instance;
}

void WebSocketMessenger::halt() {
    running_.store(0, std::memory_order_relaxed);
    SocketLoop::haltAll();
}
