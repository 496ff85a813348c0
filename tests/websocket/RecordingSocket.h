// Test helper: a Socket without a connection that records what its listener queues, so listener and
// registry tests can see every send without a network.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "websocket/Socket.h"

class RecordingSocket : public Socket {
  public:
    RecordingSocket() : Socket(0, nullptr) {}

    void send(const std::string& text) override {
        std::lock_guard<std::mutex> guard(lock_);
        sent_.push_back(text);
        changed_.notify_all();
    }

    std::vector<std::string> sent() {
        std::lock_guard<std::mutex> guard(lock_);
        return sent_;
    }

    // Waits until at least `count` texts were sent or the limit passed; the texts sent so far.
    std::vector<std::string> waitFor(size_t count, std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> guard(lock_);
        changed_.wait_for(guard, limit, [&] { return sent_.size() >= count; });
        return sent_;
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> sent_;
};
