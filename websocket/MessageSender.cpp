// The base sender hands a shared message on as its text.
#include "websocket/MessageSender.h"

#include "websocket/OutgoingMessage.h"

void MessageSender::sendShared(std::shared_ptr<const OutgoingMessage> message) {
    if (message) send(message->text());
}
