// Marks the agent's classes and functions as exported from libagenthost.so, so that a plug-in built with
// hidden visibility still shares one type identity and one instance of each service with the agent.
#pragma once

#define AGENTHOST_API __attribute__((visibility("default")))
