// Common listener behaviour: holding the sender and registering reliable listeners while open.
// Sends read the sender under the lock, so a send racing a setSender sees one or the other.
#include "websocket/WebSocketListener.h"

#include "websocket/ReliableListener.h"

WebSocketListener::WebSocketListener(bool reliable) : reliable_(reliable) {}

WebSocketListener::~WebSocketListener() = default;

void WebSocketListener::onOpen(const std::string& /*request*/) {
    if (reliable_) ReliableListener::getInstance()->attach(this);
}

void WebSocketListener::onClose() {
    if (reliable_) ReliableListener::getInstance()->detach(this);
}

void WebSocketListener::onError() {}

void WebSocketListener::onSenderChanged(MessageSenderPtr /*previous*/, MessageSenderPtr /*next*/) {}

void WebSocketListener::onMessage(const std::string& /*text*/) {}

void WebSocketListener::setSender(MessageSenderPtr sender) {
    std::lock_guard<std::mutex> guard(lock_);
    onSenderChanged(sender_, sender);
    sender_ = std::move(sender);
}

MessageSenderPtr WebSocketListener::getSender() {
    std::lock_guard<std::mutex> guard(lock_);
    return sender_;
}

void WebSocketListener::send(const std::string& text) {
    MessageSenderPtr sender = getSender();
    if (sender) sender->send(text);
}

void WebSocketListener::sendShared(std::shared_ptr<const OutgoingMessage> message) {
    // Under the lock rather than through a copy of the sender: an event reaches every listener, and a
    // copy is two atomic updates of a count another core last touched. The sender's queue lock comes
    // after this one, as in setSender.
    std::lock_guard<std::mutex> guard(lock_);
    if (sender_) sender_->sendShared(std::move(message));
}
