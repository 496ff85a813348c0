// Application side of one open web socket: the Socket tells it about opening, closing and incoming text,
// and it pushes messages to the browser through its sender; one that takes events has them written to its
// connection by the loop that serves it. A reliable listener is registered with ReliableListener while
// its connection is open. The sender is set once before the connection opens;
// the lock guards its replacement, and send may be called from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "request/MessageSender.h"

class OutgoingMessage;

class WebSocketListener {
  public:
    explicit WebSocketListener(bool reliable);
    virtual ~WebSocketListener();

    virtual void onOpen(const std::string& request);
    virtual void onClose();
    virtual void onError();
    virtual void onSenderChanged(MessageSenderPtr previous, MessageSenderPtr next);
    virtual void onMessage(const std::string& text);
    virtual void setSender(MessageSenderPtr sender);
    virtual MessageSenderPtr getSender();
    // true when the connection is to be written the events posted to every web socket loop (the update
    // service's events); asked once, before the connection opens.
    virtual bool takesEvents() const { return false; }

    // Queues text on the current sender's connection; dropped while there is no sender.
    void send(const std::string& text);
    // The same for a message that other listeners send too (one event to every open socket).
    void sendShared(std::shared_ptr<const OutgoingMessage> message);
    bool isReliable() const { return reliable_; }

  private:
    MessageSenderPtr sender_;
    std::mutex lock_;
    const bool reliable_;
};

using WebSocketListenerPtr = std::shared_ptr<WebSocketListener>;
