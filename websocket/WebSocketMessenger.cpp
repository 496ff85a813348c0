// The web socket running flag's one process-wide instance.
#include "websocket/WebSocketMessenger.h"

WebSocketMessenger& WebSocketMessenger::getInstance() {
    static WebSocketMessenger instance;
    return instance;
}
