// The payload interface of the message bus: whatever a LocalMessage carries derives from it. A payload
// with an XML form gives its text through serialize, so that a receiver reads it without knowing the
// sender's class (the sender may live in another library or program).
#pragma once

#include "AgentHostApi.h"

#include <optional>
#include <string>

class AGENTHOST_API ISerializable {
  public:
    virtual std::string getTypeName() const = 0;
    virtual ~ISerializable() = default;
    // The payload as an XML document text; none for a payload that has no XML form.
    virtual std::optional<std::string> serialize() const { return std::nullopt; }
};
