// Base of the objects that can write to the peer of one request. The front makes one per request; the
// web socket receiver runs it as the connection and the service proxy reads the raw request it carries.
#pragma once

#include <memory>

class MessageSender {
  public:
    virtual ~MessageSender() = default;
};

using MessageSenderPtr = std::shared_ptr<MessageSender>;
