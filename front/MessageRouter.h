// Chooses, for one request, the process-wide receiver its URI belongs to and hands the request on.
// The front makes one router per request on its own stack; the receivers it picks lock for themselves.
#pragma once

#include <cstdint>
#include <string>

#include "websocket/Message.h"
#include "websocket/MessageReceiver.h"
#include "websocket/MessageSender.h"
#include "websocket/RequestRoute.h"

class MessageRouter {
  public:
    explicit MessageRouter(int32_t responseCoding = 0) : responseCoding(responseCoding) {}
    virtual ~MessageRouter() = default;

    // Passes the request to the receiver of selectReceiver(uri), after giving it this router's response
    // coding. Exceptions from the receiver pass through to the caller.
    MessagePtr route(std::string parameters, std::string uri, MessageSenderPtr sender);

    using Route = RequestRoute;

    // The receiver a URI goes to (routeOfUri).
    static Route routeOf(const std::string& uri) { return routeOfUri(uri); }
    // The process-wide receiver of routeOf(uri).
    static MessageReceiver& selectReceiver(std::string uri);

    // The engine's "resp_coding" for the request (1 asks for JSON replies).
    int32_t responseCoding;
};
