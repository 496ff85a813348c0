// Routing of one request to the receiver registered for its route. The receivers are process-wide and
// lock for themselves; the router itself lives on the calling worker's stack.
#include "front/MessageRouter.h"

#include <stdexcept>
#include <utility>

#include "request/ReceiverRegistry.h"

MessageReceiver* MessageRouter::receiverOf(Route route) {
    return ReceiverRegistry::getInstance().receiverOf(route);
}

MessageReceiver* MessageRouter::selectReceiver(std::string uri) {
    return receiverOf(routeOf(uri));
}

MessagePtr MessageRouter::route(Route route, std::string parameters, std::string uri,
                                MessageSenderPtr sender) {
    MessageReceiver* receiver = receiverOf(route);
    // A front started without the plug-in's registrations says so in its reply instead of guessing.
    if (receiver == nullptr) throw std::runtime_error(kNoReceiverText);
    return receiver->handle(std::move(parameters), std::move(uri), std::move(sender), responseCoding);
}

MessagePtr MessageRouter::route(std::string parameters, std::string uri, MessageSenderPtr sender) {
    const Route chosen = routeOf(uri);
    return route(chosen, std::move(parameters), std::move(uri), std::move(sender));
}
