// How the plug-in's server is doing, handed from the plug-in to the agent through libagenthost, which
// both link, so that the plug-in exports nothing beyond its entry points: the plug-in sets the function
// that reads its counts while its server runs, the agent reads them for its status line. Any thread; a
// source withdrawn is never called again once setSource returns.
#pragma once

#include "AgentHostApi.h"

#include <cstdint>
#include <functional>
#include <optional>

struct ServerCounts {
    int64_t connections = 0;  // HTTP connections open (web sockets apart)
    int64_t webSockets = 0;   // web sockets open
    int64_t requestsServed = 0;
    // Refused, by reason: the access list and another account's process at accept, a missing or foreign
    // Referer, a foreign web socket Origin, a body over the bound.
    int64_t refusedAccessList = 0;
    int64_t refusedCaller = 0;
    int64_t refusedReferer = 0;
    int64_t refusedOrigin = 0;
    int64_t refusedTooLarge = 0;

    bool operator==(const ServerCounts&) const = default;
};

class AGENTHOST_API ServerStatus {
  public:
    // Plug-in side: the reader of its counts, or an empty function to withdraw it (before its server
    // stops). Returns once no call of the old reader is in progress.
    static void setSource(std::function<ServerCounts()> source);
    // Agent side: the counts now, or nothing while no source is set.
    static std::optional<ServerCounts> read();
};
