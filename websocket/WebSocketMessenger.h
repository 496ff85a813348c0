// The process-wide flag that tells the web socket layer whether it may serve connections. The server
// front clears it at the start of its stop (before the engine stops) and sets it again when it starts
// anew; a handshake answered after it was cleared hands no connection to a loop, and halt ends every
// connection the loops serve. Read and written from any thread without a lock (atomic).
#pragma once

#include <atomic>
#include <cstdint>

class WebSocketMessenger {
  public:
    // The process-wide instance, alive from library load to unload; created with running set to 1.
    static WebSocketMessenger& getInstance();

    WebSocketMessenger() = default;
    virtual ~WebSocketMessenger() = default;
    WebSocketMessenger(const WebSocketMessenger&) = delete;
    WebSocketMessenger& operator=(const WebSocketMessenger&) = delete;

    // 1 while web socket loops may run, 0 once the server is stopping.
    int32_t isRunning() const { return running_.load(std::memory_order_relaxed); }
    // Ends every web socket before it returns (the loops' threads end with them).
    void halt();
    // Lets loops run again; the front calls it when it starts, so that a restart in the same process
    // serves web sockets again.
    void resume() { running_.store(1, std::memory_order_relaxed); }

  private:
    std::atomic<int32_t> running_{1};
};
