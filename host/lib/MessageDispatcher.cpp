// The agent's message bus: a fixed pool of bus threads delivers each message to every sink subscribed to
// a matching topic. Each sink has its own queue and is served by at most one thread at a time, so that
// one sink sees messages in publish order while different sinks are served in parallel.
// One mutex guards the subscription table, the queues and the delivery marks; it is never held while a
// sink's receive runs, so sinks may send, subscribe and unsubscribe from inside a delivery.
#include "MessageDispatcher.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "IMessageSink.h"
#include "LocalMessage.h"
#include "Logger.h"

namespace {

constexpr int kBusThreads = 8;
// How long process exit waits for deliveries in progress before leaving the bus threads behind.
constexpr auto kShutdownGrace = std::chrono::seconds(2);

bool topicMatches(const std::string& pattern, const std::string& topic) {
    if (!pattern.empty() && pattern.back() == '*') {
        return topic.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
    }
    return pattern == topic;
}

thread_local bool onBusThread = false;

class ThreadPoolDispatcher : public MessageDispatcher {
  public:
    ThreadPoolDispatcher() {
        for (int index = 0; index < kBusThreads; ++index) workers_.emplace_back([this] { serve(); });
    }

    void send(std::shared_ptr<LocalMessage> message) override {
        if (!message) return;
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        const std::string& topic = message->getTargetTopic();
        const uint64_t sequence = ++lastSequence_;
        for (auto& [sink, state] : sinks_) {
            if (!matchesAny(*state, topic)) continue;
            state->queue.push_back({message, sequence});
            ++outstanding_[sequence];
            if (!state->scheduled) {
                state->scheduled = true;
                ready_.push_back(state);
                work_.notify_one();
            }
        }
    }

    void subscribe(IMessageSink* sink, const std::string& topic) override {
        if (sink == nullptr || topic.empty()) return;
        std::lock_guard<std::mutex> lock(mutex_);
        auto& state = sinks_[sink];
        if (!state) {
            state = std::make_shared<SinkState>();
            state->sink = sink;
        }
        state->topics.insert(topic);
    }

    void unsubscribe(IMessageSink* sink, const std::string& topic) override {
        std::unique_lock<std::mutex> lock(mutex_);
        auto found = sinks_.find(sink);
        if (found == sinks_.end()) return;
        std::shared_ptr<SinkState> state = found->second;
        if (topic.empty()) {
            state->topics.clear();
        } else {
            state->topics.erase(topic);
        }
        if (state->topics.empty()) {
            dropQueue(*state);
            idle_.notify_all();
        }

        // Wait out the delivery running now on another thread; later deliveries check the topics afresh.
        if (state->deliveringOn && *state->deliveringOn != std::this_thread::get_id()) {
            const uint64_t target = state->started;
            idle_.wait(lock, [&] { return state->finished >= target; });
        }
        eraseIfUnused(state);
    }

    bool drain(int timeoutMilliseconds) override {
        std::unique_lock<std::mutex> lock(mutex_);
        // Messages sent after this call do not hold it up.
        const uint64_t target = lastSequence_;
        auto done = [&] { return outstanding_.empty() || outstanding_.begin()->first > target; };
        // A bus thread cannot wait for its own delivery to end.
        if (onBusThread) return done();
        return idle_.wait_for(lock, std::chrono::milliseconds(std::max(0, timeoutMilliseconds)), done);
    }

    // Called once at process exit: ends the bus threads so that none runs while the process tears down.
    void shutdown() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (stopping_) return;
        stopping_ = true;
        for (auto& [sink, state] : sinks_) dropQueue(*state);
        work_.notify_all();
        idle_.notify_all();
        idle_.wait_for(lock, kShutdownGrace, [&] { return running_ == 0 || (running_ == 1 && onBusThread); });
        const bool allStopped = running_ == 0 || (running_ == 1 && onBusThread);
        lock.unlock();
        for (std::thread& worker : workers_) {
            if (worker.get_id() == std::this_thread::get_id() || !allStopped) {
                worker.detach();
            } else {
                worker.join();
            }
        }
        workers_.clear();
    }

  private:
    struct QueuedMessage {
        std::shared_ptr<LocalMessage> message;
        uint64_t sequence;  // send order, for drain
    };

    struct SinkState {
        IMessageSink* sink = nullptr;
        std::set<std::string> topics;
        std::deque<QueuedMessage> queue;
        bool scheduled = false;  // in ready_ or being served
        std::optional<std::thread::id> deliveringOn;
        uint64_t started = 0;
        uint64_t finished = 0;
    };

    static bool matchesAny(const SinkState& state, const std::string& topic) {
        for (const std::string& pattern : state.topics) {
            if (topicMatches(pattern, topic)) return true;
        }
        return false;
    }

    void settle(uint64_t sequence) {
        auto found = outstanding_.find(sequence);
        if (found != outstanding_.end() && --found->second == 0) outstanding_.erase(found);
    }

    void dropQueue(SinkState& state) {
        for (const QueuedMessage& queued : state.queue) settle(queued.sequence);
        state.queue.clear();
    }

    // Drops a sink's entry once it has no topics and no delivery, so that short-lived sinks leave nothing.
    void eraseIfUnused(const std::shared_ptr<SinkState>& state) {
        if (!state->topics.empty() || state->deliveringOn) return;
        auto found = sinks_.find(state->sink);
        if (found != sinks_.end() && found->second == state) sinks_.erase(found);
    }

    void serve() {
        onBusThread = true;
        pthread_setname_np(pthread_self(), "agent-bus");
        std::unique_lock<std::mutex> lock(mutex_);
        ++running_;
        while (true) {
            work_.wait(lock, [&] { return stopping_ || !ready_.empty(); });
            if (stopping_) break;
            std::shared_ptr<SinkState> state = std::move(ready_.front());
            ready_.pop_front();
            if (state->queue.empty()) {
                state->scheduled = false;
                continue;
            }
            std::shared_ptr<LocalMessage> message = std::move(state->queue.front().message);
            const uint64_t sequence = state->queue.front().sequence;
            state->queue.pop_front();
            if (matchesAny(*state, message->getTargetTopic())) {
                state->deliveringOn = std::this_thread::get_id();
                ++state->started;
                lock.unlock();
                deliver(*state->sink, std::move(message));
                lock.lock();
                state->deliveringOn.reset();
                ++state->finished;
            }
            settle(sequence);
            if (!stopping_ && !state->queue.empty()) {
                ready_.push_back(state);
                work_.notify_one();
            } else {
                state->scheduled = false;
                eraseIfUnused(state);
            }
            idle_.notify_all();
        }
        --running_;
        idle_.notify_all();
    }

    static void deliver(IMessageSink& sink, std::shared_ptr<LocalMessage> message) {
        try {
            sink.receive(std::move(message));
        } catch (const std::exception& exception) {
            Logger::getDefaultInstance()->logLevel4(std::string("MessageDispatcher: a sink failed: ") +
                                                    exception.what());
        } catch (...) {
            Logger::getDefaultInstance()->logLevel4("MessageDispatcher: a sink failed with an unknown error");
        }
    }

    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable idle_;
    std::map<IMessageSink*, std::shared_ptr<SinkState>> sinks_;
    std::deque<std::shared_ptr<SinkState>> ready_;
    uint64_t lastSequence_ = 0;
    std::map<uint64_t, int> outstanding_;  // send sequence -> deliveries queued or running
    int running_ = 0;                      // bus threads inside serve()
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

// Stops the bus threads at process exit. Created right after the bus, so that objects made later (the
// plug-in's sinks among them) are destroyed while the bus still runs, and those made earlier find a bus
// that still answers subscribe and unsubscribe, only without threads.
struct BusShutdown {
    ThreadPoolDispatcher* bus;
    ~BusShutdown() { bus->shutdown(); }
};

}  // namespace

MessageDispatcher* MessageDispatcher::getInstance() {
    // The bus object itself is never destroyed: sinks may unsubscribe during any part of process exit.
    static ThreadPoolDispatcher* bus = new ThreadPoolDispatcher;
    static BusShutdown shutdown{bus};
    return bus;
}
