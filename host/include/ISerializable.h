// The payload interface of the message bus: whatever a LocalMessage carries derives from it.
#pragma once

#include "AgentHostApi.h"

#include <string>

class AGENTHOST_API ISerializable {
  public:
    virtual std::string getTypeName() const = 0;
    virtual ~ISerializable() = default;
};
