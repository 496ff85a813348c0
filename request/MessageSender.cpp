// The base sender has no connection: a shared message goes nowhere, as a text does.
#include "request/MessageSender.h"

void MessageSender::sendShared(std::shared_ptr<const OutgoingMessage> /*message*/) {}
