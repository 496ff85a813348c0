// Base of the three receivers a request can be routed to (resource storage, service proxy, web sockets),
// registered for their routes in ReceiverRegistry. handle runs on every engine worker at once; each
// receiver guards its own tables.
#pragma once

#include <cstdint>
#include <string>

#include "request/Message.h"
#include "request/MessageSender.h"

class MessageReceiver {
  public:
    // responseCoding: the coding the front asks of this call's reply (1: JSON, converted from the XML).
    virtual MessagePtr handle(std::string parameters, std::string uri, MessageSenderPtr sender,
                              int32_t responseCoding) = 0;
    virtual ~MessageReceiver() = default;

    // The server front calls these, through the registry, on the host's thread: serverStarting before the
    // engine runs, serverStopping before the engine's stop waits for its workers. A receiver that keeps
    // workers waiting (for another process, say) lets them go here, so that the stop is not held by them.
    virtual void serverStarting() {}
    virtual void serverStopping() {}
};
