// The one outgoing message of a bus event: the bus hands the same message to every listener (one per
// open web socket), and each asks here for its outgoing form, so that the XML is read out of the payload
// once and the JSON and the frames made from it once, whatever the number of sockets. Safe from any
// number of bus threads at once.
#pragma once

#include <memory>

#include "LocalMessage.h"
#include "websocket/OutgoingMessage.h"

// Empty when the message has no XMLPayload (such an event sends nothing).
OutgoingMessagePtr sharedEventOf(const std::shared_ptr<LocalMessage>& message);
