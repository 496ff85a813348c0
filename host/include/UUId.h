// Random (version 4) identifiers in their usual 36-character text form.
#pragma once

#include "AgentHostApi.h"

#include <string>

class AGENTHOST_API UUId {
  public:
    UUId();  // a new, unique identifier
    UUId(const UUId& other) = default;
    UUId& operator=(const UUId& other) = default;
    ~UUId() = default;

    const std::string& getValue() const { return value_; }

  private:
    std::string value_;
};
