// One message on its way to web socket peers, made once and shared by every connection it goes to: an
// event reaches every open socket, so its JSON form and its frames are made once, by whichever
// connection first needs them, and read by the rest. Immutable to its users; any thread may read it.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "websocket/WebSocketProtocol.h"

class OutgoingMessage {
  public:
    explicit OutgoingMessage(std::string text) : text_(std::move(text)) {}
    OutgoingMessage(const OutgoingMessage&) = delete;
    OutgoingMessage& operator=(const OutgoingMessage&) = delete;

    // The text as the sender gave it (XML for the events).
    const std::string& text() const { return text_; }
    // The text in a connection's coding: converted from XML to JSON (toJson), or as given.
    const std::string& coded(bool toJson) const;
    // One text frame of the coded text for a connection of this kind: the server's frames are unmasked,
    // so the bytes are the same for every connection of one kind and coding (draft 75 and 76 alike).
    const std::string& frame(WebSocketProtocol::Kind kind, bool toJson) const;

  private:
    const std::string text_;
    mutable std::once_flag jsonMade_;
    mutable std::string json_;
    // [RFC 6455 or draft][as given or JSON]
    mutable std::once_flag frameMade_[2][2];
    // Set once a frame is made: every later read (one per connection) skips the once-call.
    mutable std::atomic<bool> frameReady_[2][2] = {};
    mutable std::string frames_[2][2];
};

using OutgoingMessagePtr = std::shared_ptr<const OutgoingMessage>;
