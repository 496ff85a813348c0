// Chooses, for one request, the process-wide receiver registered for its route (ReceiverRegistry) and
// hands the request on. The front makes one router per request on its own stack; the receivers it picks
// lock for themselves.
#pragma once

#include <cstdint>
#include <string>

#include "request/Message.h"
#include "request/MessageReceiver.h"
#include "request/MessageSender.h"
#include "request/RequestRoute.h"

class MessageRouter {
  public:
    explicit MessageRouter(int32_t responseCoding = 0) : responseCoding(responseCoding) {}
    virtual ~MessageRouter() = default;

    using Route = RequestRoute;

    // Passes the request to the receiver of the route already decided for it (the front decides it once,
    // before screening), with this router's response coding. Exceptions from the receiver pass
    // through to the caller; with no receiver registered for the route it throws std::runtime_error with
    // kNoReceiverText, which the front answers like any failure inside it (500, the text as the body).
    MessagePtr route(Route route, std::string parameters, std::string uri, MessageSenderPtr sender);
    // The same with the route of the URI.
    MessagePtr route(std::string parameters, std::string uri, MessageSenderPtr sender);

    // The receiver a URI goes to (routeOfUri).
    static Route routeOf(const std::string& uri) { return routeOfUri(uri); }
    // The receiver registered for a route, and for routeOf(uri); null when none is.
    static MessageReceiver* receiverOf(Route route);
    static MessageReceiver* selectReceiver(std::string uri);

    static constexpr const char* kNoReceiverText = "No receiver is registered for this request";

    // The front's response coding for the request (1 asks for JSON replies).
    int32_t responseCoding;
};
