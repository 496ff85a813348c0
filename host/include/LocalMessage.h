// A message on the agent's bus: a header (CommonMessageProperties) and a payload in shared ownership.
// Messages are not changed after they are sent; readers on several threads may share one.
#pragma once

#include "AgentHostApi.h"

#include <cstdint>
#include <memory>
#include <string>

#include "ISerializable.h"
#include "UUId.h"

// Pairs a header with a payload for the bus. The message takes its header by value and then gives
// only read access to it, so the header fields must be filled in before the message is built. The
// payload is attached afterwards through setPayload, which takes no lock and so belongs before the
// send.
class AGENTHOST_API CommonMessageProperties {
  public:
    CommonMessageProperties() = default;
    virtual ~CommonMessageProperties() = default;

    std::string messageType;
    int32_t priority = 0;
    std::string replyTopic;
    std::string targetTopic;
    // A default-built header draws a new identifier here, while a copied header keeps the
    // identifier of its source.
    UUId correlationId;

    const std::string& getMessageType() const { return messageType; }
    int32_t getPriority() const { return priority; }
    const std::string& getReplyTopic() const { return replyTopic; }
    const std::string& getTargetTopic() const { return targetTopic; }
    const UUId& getCorrelationId() const { return correlationId; }
};

class AGENTHOST_API LocalMessage {
  public:
    explicit LocalMessage(CommonMessageProperties properties) : properties_(std::move(properties)) {}

    void setPayload(std::shared_ptr<ISerializable> payload) { payload_ = std::move(payload); }
    // Null until setPayload has been given a payload. The reference is to the member itself, so a
    // reader that may outlive the message must copy the pointer.
    const std::shared_ptr<ISerializable>& getPayload() const { return payload_; }

    const CommonMessageProperties& getProperties() const { return properties_; }
    const std::string& getMessageType() const { return properties_.messageType; }
    const std::string& getTargetTopic() const { return properties_.targetTopic; }
    const std::string& getReplyTopic() const { return properties_.replyTopic; }
    const UUId& getCorrelationId() const { return properties_.correlationId; }

  private:
    CommonMessageProperties properties_;
    std::shared_ptr<ISerializable> payload_;
};
