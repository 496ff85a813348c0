// The agent's component interface: what the agent calls on every component a plug-in registers.
// The agent calls these one at a time on its own thread.
#pragma once

#include "AgentHostApi.h"

struct AGENTHOST_API IComponent {
    virtual ~IComponent() = default;
    virtual void initialize() = 0;
    virtual void finalize() = 0;
    virtual void start() = 0;
    virtual void stop() = 0;
};
