// Chooses, for one request, the process-wide receiver its URI belongs to and hands the request on.
// The front makes one router per request on its own stack; the receivers it picks lock for themselves.
#pragma once

#include <cstdint>
#include <string>

#include "web/Message.h"
#include "web/MessageReceiver.h"
#include "web/MessageSender.h"

class MessageRouter {
  public:
    explicit MessageRouter(int32_t responseCoding = 0) : responseCoding(responseCoding) {}
    virtual ~MessageRouter() = default;

    // Passes the request to the receiver of selectReceiver(uri), after giving it this router's response
    // coding. Exceptions from the receiver pass through to the caller.
    MessagePtr route(std::string parameters, std::string uri, MessageSenderPtr sender);

    enum class Route { ServiceProxy, WebSocket, Resources };

    // ".svc" anywhere in the URI selects the service proxy, else ".ws" anywhere the web socket manager,
    // else resource storage. Plain, case-sensitive substring tests.
    static Route routeOf(const std::string& uri) {
        if (uri.rfind(".svc") != std::string::npos) return Route::ServiceProxy;
        if (uri.find(".ws") != std::string::npos) return Route::WebSocket;
        return Route::Resources;
    }
    // The process-wide receiver of routeOf(uri).
    static MessageReceiver& selectReceiver(std::string uri);

    // The engine's "resp_coding" for the request (1 asks for JSON replies).
    int32_t responseCoding;
};
