// The plug-in's counts of what its requests came to, each counted once where it is decided: requests
// that passed screening (the front), refusals of a foreign or missing Referer and of a body too large
// (the front), of a foreign Origin (the web socket handshake), and the web sockets open (a transport's
// life). Read together with the engine's counts for the agent's status line. Relaxed atomics: any thread
// counts, and a reader wants each figure, not one instant.
#pragma once

#include <atomic>
#include <cstdint>

class TrafficCounters {
  public:
    static TrafficCounters& getInstance();

    std::atomic<int64_t> requestsServed{0};
    std::atomic<int64_t> refusedReferer{0};
    std::atomic<int64_t> refusedOrigin{0};
    std::atomic<int64_t> refusedTooLarge{0};
    std::atomic<int64_t> webSocketsOpen{0};

    static void count(std::atomic<int64_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

  private:
    TrafficCounters() = default;
};
