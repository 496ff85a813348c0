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

    using Route = RequestRoute;

    // Passes the request to the receiver of the route already decided for it (the front decides it once,
    // before screening), after giving it this router's response coding. Exceptions from the receiver pass
    // through to the caller.
    MessagePtr route(Route route, std::string parameters, std::string uri, MessageSenderPtr sender);
    // The same with the route of the URI.
    MessagePtr route(std::string parameters, std::string uri, MessageSenderPtr sender);

    // The receiver a URI goes to (routeOfUri).
    static Route routeOf(const std::string& uri) { return routeOfUri(uri); }
    // The process-wide receiver of a route, and of routeOf(uri).
    static MessageReceiver& receiverOf(Route route);
    static MessageReceiver& selectReceiver(std::string uri);

    // The engine's "resp_coding" for the request (1 asks for JSON replies).
    int32_t responseCoding;
};
