// Base of the objects that can write to the peer of one request: what the receivers use of it. The front
// makes one Socket per request; the web socket receiver binds a listener to it and runs it as the
// connection, listeners queue text on it and stop it, and the service proxy reads the raw request it
// carries. This base is a sender without a connection: it drops what it is given and serves nothing.
// The web socket types it names are declared only: they live in the web socket layer above.
// send and stop may be called from any thread; the rest on the request's worker.
#pragma once

#include <chrono>
#include <memory>
#include <string>

class OutgoingMessage;
class WebSocketListener;

class MessageSender {
  public:
    virtual ~MessageSender() = default;

    // Queues text for the peer; does not wait for the network.
    virtual void send(const std::string& /*text*/) {}
    // Queues a message that other peers may be sent too, so that its conversion and framing are made once
    // for all of them. Taken by value: the caller that has its own reference hands it over, which saves two
    // updates of a count every sender shares.
    virtual void sendShared(std::shared_ptr<const OutgoingMessage> message);
    // Makes the connection end promptly.
    virtual void stop() {}
    // From the connection's opening on, text is sent every period without being queued each time.
    virtual void sendEvery(const std::string& /*text*/, std::chrono::steady_clock::duration /*period*/) {}
    // The bytes received for the request (request line, headers, blank line and what followed).
    virtual const std::string& getRawRequest() const {
        static const std::string none;
        return none;
    }

    // true when the request's connection can be served as a web socket by setListener and run.
    virtual bool servesWebSocket() const { return false; }
    // The listener the connection reports opening, closing and incoming text to.
    virtual void setListener(std::shared_ptr<WebSocketListener> /*listener*/) {}
    // Answers the handshake on path and serves the connection until it ends. Never throws.
    virtual void run(const std::string& /*path*/) {}
};

using MessageSenderPtr = std::shared_ptr<MessageSender>;
