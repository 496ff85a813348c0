// Test helper: a Socket without a connection that records what its listener queues and what it asks to
// be sent periodically, so listener and registry tests can see every send without a network.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "websocket/Socket.h"

class RecordingSocket : public Socket {
  public:
    RecordingSocket() : Socket(0, nullptr, 1) {}

    void send(const std::string& text) override {
        std::lock_guard<std::mutex> guard(lock_);
        sent_.push_back(text);
        changed_.notify_all();
    }

    // A shared message is recorded by its text, and itself, so that a test can see it was shared.
    void sendShared(OutgoingMessagePtr message) override {
        std::lock_guard<std::mutex> guard(lock_);
        sent_.push_back(message->text());
        shared_.push_back(message);
        changed_.notify_all();
    }

    void sendEvery(const std::string& text, std::chrono::steady_clock::duration period) override {
        std::lock_guard<std::mutex> guard(lock_);
        periodic_.emplace_back(text, period);
    }

    // What the listener asked to be sent by the connection itself, and how often.
    std::vector<std::pair<std::string, std::chrono::steady_clock::duration>> periodic() {
        std::lock_guard<std::mutex> guard(lock_);
        return periodic_;
    }

    std::vector<OutgoingMessagePtr> shared() {
        std::lock_guard<std::mutex> guard(lock_);
        return shared_;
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
    std::vector<OutgoingMessagePtr> shared_;
    std::vector<std::pair<std::string, std::chrono::steady_clock::duration>> periodic_;
};
