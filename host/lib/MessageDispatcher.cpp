// The agent's message bus: a pool of bus threads delivers each message to every sink subscribed to a
// matching topic. Each sink has its own queue and is served by at most one thread at a time, so that one
// sink sees messages in publish order while different sinks are served in parallel. Calls from many
// threads meet only briefly: the topic index is split into shards, each sink has its own lock, and the
// list of sinks waiting for a bus thread has one short lock of its own. No lock is held while a sink's
// receive runs, so sinks may send, subscribe and unsubscribe from inside a delivery. One event may go to a
// thousand sinks: a send finds each sink once without comparing it to the others, makes them ready in a
// few growing batches as they are queued (one taking of the ready list's lock each; for a large fan-out the
// first few are found, queued and handed over before the rest are looked for, so that bus threads start
// on them while the publisher goes on) and wakes as many bus threads as can help at once, and a bus
// thread takes its share of the ready sinks in one go rather than one at a time. While such a send is
// still queueing, bus threads out of work wait for its next batch awake instead of sleeping, and the
// queues reuse their room, so that a fan-out allocates nothing per sink.
//
// Locks, only ever nested in this order:
//   registry shard  ->  topic index (an exact-topic shard, or the pattern list)
//   registry shard  ->  sink state
//   drain lock      ->  sink state
// The ready list's lock is always taken alone, and so is the drain lock by bus threads; the index and a
// sink state are never held together. Condition variables are notified with no lock held, and only when
// someone waits (idle bus threads, unsubscribers, drain).
#include "MessageDispatcher.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "IMessageSink.h"
#include "LocalMessage.h"
#include "Logger.h"
#include "RingQueue.h"

namespace {

// How long process exit waits for deliveries in progress before leaving the bus threads behind.
constexpr auto kShutdownGrace = std::chrono::seconds(2);
// Messages one bus thread delivers to a sink in a row before other waiting sinks get their turn.
constexpr int kDeliveriesPerTurn = 32;
// Exact topics and sinks are spread over this many independently locked maps: private reply topics come
// and go on every request, from many threads at once.
constexpr size_t kShards = 64;
// How long a bus thread that ran out of work keeps looking before it sleeps.
constexpr auto kPollFor = std::chrono::microseconds(50);
// Most ready sinks one bus thread takes from the ready list at once: enough that a fan-out to many sinks
// does not have every thread take the ready list's lock per sink, few enough that the sinks it holds do
// not wait long behind one slow one while other threads are idle.
constexpr size_t kSinksPerTake = 16;
// A send to many sinks hands the first this many to the bus threads while it queues the rest, so that the
// first deliveries of a large fan-out begin before the last sink has its message queued; each later
// batch is twice the one before, so that bus threads that catch up with the send seldom run dry and
// sleep between batches.
constexpr size_t kFirstReadyBatch = 2 * kSinksPerTake;
// Room the ready list keeps once empty: a thousand web sockets and more, without growing it again under
// its lock on every event.
constexpr size_t kReadyKeptSlots = 4096;

// Enough threads that one slow sink does not hold up the others. More than a few cost more than they
// bring: every extra idle thread is one more to wake, and waking a thread costs more than most deliveries.
int busThreadCount() {
    const unsigned cores = std::thread::hardware_concurrency();
    return static_cast<int>(std::clamp(cores / 2, 2u, 4u));
}

// How many times a thread tries the ready list's lock, pausing in between, before it sleeps on it. The
// lock is held for a few hundred nanoseconds at a time, by the publisher and every bus thread at once
// during a large fan-out; sleeping on it costs a wake-up, which on a busy machine is a thousand times that.
constexpr int kReadyLockTries = 100;

// Takes the lock, trying for a short while before sleeping on it.
template <typename Lock>
void lockBriefly(Lock& lock) {
    for (int attempt = 0; attempt < kReadyLockTries; ++attempt) {
        if (lock.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    lock.lock();
}

bool isPattern(const std::string& topic) {
    return !topic.empty() && topic.back() == '*';
}

// topic starts with the pattern less its trailing "*".
bool prefixMatches(const std::string& pattern, const std::string& topic) {
    return topic.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
}

thread_local bool onBusThread = false;

// Everything the bus keeps about one sink; the members are guarded by `lock`.
struct SinkState {
    explicit SinkState(IMessageSink* sink) : sink(sink) {}

    bool hasTopics() const { return !exact.empty() || !patterns.empty(); }

    bool matches(const std::string& topic) const {
        if (exact.count(topic) != 0) return true;
        for (const std::string& pattern : patterns) {
            if (prefixMatches(pattern, topic)) return true;
        }
        return false;
    }

    IMessageSink* const sink;
    std::mutex lock;
    std::unordered_set<std::string> exact;
    std::vector<std::string> patterns;  // each with its trailing "*"
    RingQueue<std::shared_ptr<LocalMessage>> queue;
    bool scheduled = false;  // in the ready list or being served by a bus thread
    bool delivering = false;
    std::thread::id deliveringOn;
    uint64_t deliveriesEnded = 0;
    // Messages ever queued for this sink, and those of them delivered or dropped: drain compares the two.
    uint64_t queued = 0;
    uint64_t settled = 0;
    int unsubscribers = 0;  // waiting on `idle` for the delivery in progress to end
    std::condition_variable idle;
};

using SinkPointer = std::shared_ptr<SinkState>;
// A pattern subscription: the pattern's text (kept once for all its sinks) and the sink.
using PatternEntry = std::pair<const std::string*, SinkPointer>;

// One send's pass over the pattern list, in up to two takings of its lock: the first may stop after a few
// hits, the second goes on where it stopped, or, when the list changed in between, from its start
// leaving out the sinks taken already. Exact-topic targets (sorted) are left out too.
class PatternScan {
  public:
    PatternScan(const std::string& topic, const std::vector<SinkPointer>& exact)
        : topic_(topic), exact_(exact) {}

    // Adds the matching sinks to found, at most `most` of them; true when the list was gone through whole.
    // Caller holds the pattern list's lock (shared).
    bool run(const std::vector<PatternEntry>& patterns, uint64_t version, std::vector<SinkPointer>& found,
             size_t most) {
        const bool first = !started_;
        const bool resumes = first || version == version_;
        started_ = true;
        version_ = version;
        size_t at = next_;
        if (!resumes) {
            std::sort(taken_.begin(), taken_.end());
            at = 0;
            last_ = nullptr;
        }
        // The patterns of one sink lie side by side, so a sink matching several is taken once. Sinks
        // subscribed by the same pattern share its one text, which is compared once per run of it.
        const std::string* compared = nullptr;
        bool matched = false;
        for (; at < patterns.size(); ++at) {
            const auto& [pattern, state] = patterns[at];
            if (pattern != compared) {
                compared = pattern;
                matched = prefixMatches(*pattern, topic_);
            }
            if (!matched || state.get() == last_) continue;
            if (std::binary_search(exact_.begin(), exact_.end(), state) ||
                (!resumes && std::binary_search(taken_.begin(), taken_.end(), state))) {
                last_ = state.get();
                continue;
            }
            // Stopped before this entry, with the sink before it noted, so that going on skips its other
            // patterns as a whole pass would.
            if (found.size() == most) {
                next_ = at;
                return false;
            }
            last_ = state.get();
            found.push_back(state);
            if (first) taken_.push_back(state);
        }
        next_ = at;
        return true;
    }

  private:
    const std::string& topic_;
    const std::vector<SinkPointer>& exact_;
    std::vector<SinkPointer> taken_;  // sinks of the first run, so that a rescan leaves them out
    bool started_ = false;
    uint64_t version_ = 0;
    size_t next_ = 0;
    const SinkState* last_ = nullptr;
};

class ThreadPoolDispatcher : public MessageDispatcher {
  public:
    ThreadPoolDispatcher() : threadCount_(busThreadCount()) {
        for (int index = 0; index < threadCount_; ++index) workers_.emplace_back([this] { serve(); });
    }

    void send(std::shared_ptr<LocalMessage> message) override {
        if (!message || stopping_.load(std::memory_order_acquire)) return;
        const std::string& topic = message->getTargetTopic();
        std::vector<SinkPointer> exact;
        {
            // A sink is in a topic's list once: subscribing it again to the same topic adds nothing.
            TopicShard& shard = topicShard(topic);
            std::shared_lock<std::shared_mutex> lock(shard.lock);
            auto found = shard.sinks.find(topic);
            if (found != shard.sinks.end()) exact = found->second;
        }
        // A sink subscribed both by the exact topic and by a matching pattern is taken once, by the first.
        std::sort(exact.begin(), exact.end());
        ReadyBatches batches(*this, message, exact.size() + patternCount_.load(std::memory_order_acquire));
        // Copied: the pattern scan below looks them up.
        for (const SinkPointer& state : exact) batches.add(SinkPointer(state));
        if (patternCount_.load(std::memory_order_acquire) != 0) {
            PatternScan scan(topic, exact);
            std::vector<SinkPointer> found;
            // A large fan-out: the first few pattern hits go to the bus threads before the rest are looked
            // for, so that delivery begins while the publisher goes on through the index.
            const size_t firstFew = patternCount_.load(std::memory_order_acquire) > 2 * kFirstReadyBatch
                                        ? kFirstReadyBatch
                                        : std::numeric_limits<size_t>::max();
            bool whole;
            {
                std::shared_lock<std::shared_mutex> lock(patternLock_);
                whole = scan.run(patterns_, patternVersion_, found, firstFew);
            }
            if (!whole) {
                for (SinkPointer& state : found) batches.add(std::move(state));
                batches.flush();
                found.clear();
                std::shared_lock<std::shared_mutex> lock(patternLock_);
                scan.run(patterns_, patternVersion_, found, std::numeric_limits<size_t>::max());
            }
            for (SinkPointer& state : found) batches.add(std::move(state));
        }
        batches.flush();
    }

    void subscribe(IMessageSink* sink, const std::string& topic) override {
        if (sink == nullptr || topic.empty()) return;
        RegistryShard& registry = registryShard(sink);
        std::lock_guard<std::mutex> registryLock(registry.lock);
        SinkPointer& state = registry.sinks[sink];
        if (!state) state = std::make_shared<SinkState>(sink);
        {
            std::lock_guard<std::mutex> lock(state->lock);
            if (isPattern(topic)) {
                if (std::find(state->patterns.begin(), state->patterns.end(), topic) != state->patterns.end())
                    return;
                state->patterns.push_back(topic);
            } else if (!state->exact.insert(topic).second) {
                return;
            }
        }
        addToIndex(topic, state);
    }

    void unsubscribe(IMessageSink* sink, const std::string& topic) override {
        RegistryShard& registry = registryShard(sink);
        SinkPointer state;
        bool dropped = false;
        {
            std::lock_guard<std::mutex> registryLock(registry.lock);
            auto found = registry.sinks.find(sink);
            if (found == registry.sinks.end()) return;
            state = found->second;
            std::vector<std::string> removed;
            {
                std::lock_guard<std::mutex> lock(state->lock);
                if (topic.empty()) {
                    removed.assign(state->exact.begin(), state->exact.end());
                    removed.insert(removed.end(), state->patterns.begin(), state->patterns.end());
                    state->exact.clear();
                    state->patterns.clear();
                } else if (isPattern(topic)) {
                    auto pattern = std::find(state->patterns.begin(), state->patterns.end(), topic);
                    if (pattern != state->patterns.end()) {
                        state->patterns.erase(pattern);
                        removed.push_back(topic);
                    }
                } else if (state->exact.erase(topic) != 0) {
                    removed.push_back(topic);
                }
                // Queued messages still matching another topic of the sink stay; the rest are skipped
                // when their turn comes. A sink with no topic left loses its whole queue now.
                if (!state->hasTopics() && !state->queue.empty()) {
                    state->settled += state->queue.size();
                    state->queue.clear();
                    dropped = true;
                }
            }
            for (const std::string& gone : removed) removeFromIndex(gone, state);
        }
        if (dropped) wakeDrain();

        // Wait out the delivery running now on another thread; later deliveries check the topics afresh.
        {
            std::unique_lock<std::mutex> lock(state->lock);
            if (state->delivering && state->deliveringOn != std::this_thread::get_id()) {
                const uint64_t running = state->deliveriesEnded;
                ++state->unsubscribers;
                state->idle.wait(lock, [&] { return state->deliveriesEnded != running; });
                --state->unsubscribers;
            }
        }
        forgetIfUnused(state);
    }

    bool drain(int timeoutMilliseconds) override {
        // What every sink had been given by the time of this call; messages sent later do not hold it up.
        std::vector<std::pair<SinkPointer, uint64_t>> pending;
        drainers_.fetch_add(1);
        for (RegistryShard& registry : registry_) {
            std::lock_guard<std::mutex> registryLock(registry.lock);
            for (const auto& [sink, state] : registry.sinks) {
                std::lock_guard<std::mutex> lock(state->lock);
                if (state->settled < state->queued) pending.emplace_back(state, state->queued);
            }
        }
        auto done = [&] {
            std::erase_if(pending, [](const std::pair<SinkPointer, uint64_t>& entry) {
                std::lock_guard<std::mutex> lock(entry.first->lock);
                return entry.first->settled >= entry.second;
            });
            return pending.empty();
        };
        bool drained;
        std::unique_lock<std::mutex> drainLock(drainLock_);
        if (onBusThread) {
            // A bus thread cannot wait for its own delivery to end.
            drained = done();
        } else {
            drained = drainWake_.wait_for(drainLock,
                                          std::chrono::milliseconds(std::max(0, timeoutMilliseconds)), done);
        }
        drainLock.unlock();
        drainers_.fetch_sub(1);
        return drained;
    }

    // Called once at process exit: ends the bus threads so that none runs while the process tears down.
    void shutdown() {
        if (stopping_.exchange(true)) return;
        for (RegistryShard& registry : registry_) {
            std::lock_guard<std::mutex> registryLock(registry.lock);
            for (const auto& [sink, state] : registry.sinks) {
                std::lock_guard<std::mutex> lock(state->lock);
                state->settled += state->queue.size();
                state->queue.clear();
            }
        }
        wakeDrain();
        std::unique_lock<std::mutex> readyLock(readyLock_);
        work_.notify_all();
        auto allStopped = [&] { return running_ == 0 || (running_ == 1 && onBusThread); };
        stopped_.wait_for(readyLock, kShutdownGrace, allStopped);
        const bool joinable = allStopped();
        readyLock.unlock();
        for (std::thread& worker : workers_) {
            if (worker.get_id() == std::this_thread::get_id() || !joinable) {
                worker.detach();
            } else {
                worker.join();
            }
        }
        workers_.clear();
    }

  private:
    // The sinks one send queues its message for, made ready in batches: all at once when they are few; for
    // a large fan-out a first few as soon as they are queued, then batches twice the size of the one before.
    class ReadyBatches {
      public:
        ReadyBatches(ThreadPoolDispatcher& bus, const std::shared_ptr<LocalMessage>& message, size_t expected)
            : bus_(bus),
              message_(message),
              large_(expected > 2 * kFirstReadyBatch),
              batch_(large_ ? kFirstReadyBatch : std::numeric_limits<size_t>::max()) {
            if (large_) bus_.largeSends_.fetch_add(1, std::memory_order_relaxed);
        }
        ~ReadyBatches() {
            if (large_) bus_.largeSends_.fetch_sub(1, std::memory_order_relaxed);
        }
        ReadyBatches(const ReadyBatches&) = delete;
        ReadyBatches& operator=(const ReadyBatches&) = delete;

        void add(SinkPointer&& state) {
            if (!enqueue(*state, message_)) return;
            ready_.push_back(std::move(state));
            if (ready_.size() < batch_) return;
            flush();
            batch_ *= 2;
        }
        void flush() {
            if (ready_.empty()) return;
            bus_.makeReady(ready_);
            ready_.clear();
        }

      private:
        ThreadPoolDispatcher& bus_;
        const std::shared_ptr<LocalMessage>& message_;
        const bool large_;
        size_t batch_;
        std::vector<SinkPointer> ready_;
    };

    struct TopicShard {
        std::shared_mutex lock;
        std::unordered_map<std::string, std::vector<SinkPointer>> sinks;
    };

    struct RegistryShard {
        std::mutex lock;
        std::unordered_map<IMessageSink*, SinkPointer> sinks;
    };

    TopicShard& topicShard(const std::string& topic) {
        return topics_[std::hash<std::string>{}(topic) % kShards];
    }

    RegistryShard& registryShard(IMessageSink* sink) {
        return registry_[std::hash<IMessageSink*>{}(sink) / alignof(std::max_align_t) % kShards];
    }

    // Caller holds the sink's registry shard lock.
    void addToIndex(const std::string& topic, const SinkPointer& state) {
        if (isPattern(topic)) {
            std::lock_guard<std::shared_mutex> lock(patternLock_);
            // Beside the sink's other patterns, which is what lets send take each sink once.
            auto sameSink = std::find_if(patterns_.begin(), patterns_.end(),
                                         [&](const PatternEntry& entry) { return entry.second == state; });
            const auto text = patternTexts_.try_emplace(topic, 0).first;
            ++text->second;
            patterns_.emplace(sameSink, &text->first, state);
            ++patternVersion_;
            patternCount_.store(patterns_.size(), std::memory_order_release);
        } else {
            TopicShard& shard = topicShard(topic);
            std::lock_guard<std::shared_mutex> lock(shard.lock);
            shard.sinks[topic].push_back(state);
        }
    }

    // Caller holds the sink's registry shard lock.
    void removeFromIndex(const std::string& topic, const SinkPointer& state) {
        if (isPattern(topic)) {
            std::lock_guard<std::shared_mutex> lock(patternLock_);
            const size_t removed = std::erase_if(patterns_, [&](const PatternEntry& entry) {
                return entry.second == state && *entry.first == topic;
            });
            const auto text = patternTexts_.find(topic);
            if (removed != 0 && text != patternTexts_.end() && (text->second -= removed) == 0)
                patternTexts_.erase(text);
            ++patternVersion_;
            patternCount_.store(patterns_.size(), std::memory_order_release);
        } else {
            TopicShard& shard = topicShard(topic);
            std::lock_guard<std::shared_mutex> lock(shard.lock);
            auto found = shard.sinks.find(topic);
            if (found == shard.sinks.end()) return;
            std::erase(found->second, state);
            if (found->second.empty()) shard.sinks.erase(found);
        }
    }

    // Drops a sink's entry once it has no topics and no delivery, so that short-lived sinks leave nothing.
    // A sink keeps its entry while a delivery to it runs, so that subscribing it again from elsewhere
    // cannot start a second delivery to it in parallel.
    void forgetIfUnused(const SinkPointer& state) {
        RegistryShard& registry = registryShard(state->sink);
        std::lock_guard<std::mutex> registryLock(registry.lock);
        {
            std::lock_guard<std::mutex> lock(state->lock);
            if (state->hasTopics() || state->delivering) return;
        }
        auto found = registry.sinks.find(state->sink);
        if (found != registry.sinks.end() && found->second == state) registry.sinks.erase(found);
    }

    // Queues the message for the sink; true when the sink must now be made ready (no bus thread has it).
    static bool enqueue(SinkState& state, const std::shared_ptr<LocalMessage>& message) {
        std::lock_guard<std::mutex> lock(state.lock);
        // Unsubscribed from every topic since the index was read.
        if (!state.hasTopics()) return false;
        state.queue.push_back(message);
        ++state.queued;
        if (state.scheduled) return false;
        state.scheduled = true;
        return true;
    }

    // Puts the sinks on the ready list under one taking of its lock, and wakes at once as many idle bus
    // threads as there are sinks for them (a polling thread takes the first).
    void makeReady(std::vector<SinkPointer>& states) {
        int wakes;
        bool wakeAll;
        {
            std::unique_lock<std::mutex> lock(readyLock_, std::defer_lock);
            lockBriefly(lock);
            for (SinkPointer& state : states) ready_.push_back(std::move(state));
            readyCount_.store(ready_.size(), std::memory_order_relaxed);
            const size_t forSleepers = states.size() - (spinning_ ? 1 : 0);
            const int sleepers = std::max(0, idleThreads_ - wakesPending_);
            wakes = static_cast<int>(std::min<size_t>(forSleepers, static_cast<size_t>(sleepers)));
            wakesPending_ += wakes;
            wakeAll = wakes != 0 && wakesPending_ == idleThreads_;
        }
        if (wakeAll) {
            work_.notify_all();
        } else {
            for (int index = 0; index < wakes; ++index) work_.notify_one();
        }
    }

    void wakeDrain() {
        if (drainers_.load() == 0) return;
        // Taking the lock orders this wake after a drain that checked and is about to sleep.
        { std::lock_guard<std::mutex> lock(drainLock_); }
        drainWake_.notify_all();
    }

    void serve() {
        onBusThread = true;
        pthread_setname_np(pthread_self(), "agent-bus");
        std::vector<SinkPointer> taken;
        taken.reserve(kSinksPerTake);
        std::unique_lock<std::mutex> readyLock(readyLock_, std::defer_lock);
        lockBriefly(readyLock);
        ++running_;
        while (true) {
            if (ready_.empty() && !stopping_.load(std::memory_order_acquire) && !spinning_) {
                // Out of work: one thread at a time polls for a while before sleeping. Work often comes
                // back within microseconds (a reply to the request just delivered), and while a thread
                // polls, senders need not pay for waking a sleeping one.
                spinning_ = true;
                readyLock.unlock();
                pollForWork();
                lockBriefly(readyLock);
                spinning_ = false;
            }
            if (ready_.empty() && largeSends_.load(std::memory_order_relaxed) != 0) {
                readyLock.unlock();
                pollDuringLargeSend();
                lockBriefly(readyLock);
            }
            while (ready_.empty() && !stopping_.load(std::memory_order_acquire)) {
                ++idleThreads_;
                work_.wait(readyLock);
                --idleThreads_;
                if (wakesPending_ > 0) --wakesPending_;
            }
            if (stopping_.load(std::memory_order_acquire)) break;
            // This thread's share of what waits, so that the other bus threads find theirs.
            const size_t share = (ready_.size() + threadCount_ - 1) / threadCount_;
            const size_t take = std::clamp<size_t>(share, 1, kSinksPerTake);
            for (size_t index = 0; index < take; ++index) {
                taken.push_back(std::move(ready_.front()));
                ready_.pop_front();
            }
            readyCount_.store(ready_.size(), std::memory_order_relaxed);
            // More waiting than this thread takes: pass the wake on.
            const bool wakeAnother = !ready_.empty() && wantsWake();
            readyLock.unlock();
            if (wakeAnother) work_.notify_one();
            for (const SinkPointer& state : taken) serveTurn(state);
            taken.clear();
            lockBriefly(readyLock);
        }
        --running_;
        stopped_.notify_all();
    }

    void pollForWork() {
        const auto until = std::chrono::steady_clock::now() + kPollFor;
        while (readyCount_.load(std::memory_order_relaxed) == 0 &&
               !stopping_.load(std::memory_order_relaxed)) {
            if (std::chrono::steady_clock::now() >= until) return;
            std::this_thread::yield();
        }
    }

    // A large fan-out is being queued: its next batch comes within microseconds, so every thread out of
    // work waits for it awake rather than sleep between batches and be woken for each (a wake-up costs
    // more than the batch takes to deliver). Bounded by the send, which ends once it has queued for
    // every sink it found.
    void pollDuringLargeSend() {
        while (readyCount_.load(std::memory_order_relaxed) == 0 &&
               largeSends_.load(std::memory_order_relaxed) != 0 &&
               !stopping_.load(std::memory_order_relaxed)) {
            std::this_thread::yield();
        }
    }

    // Caller holds readyLock_. Counts the wake it asks for.
    bool wantsWake() {
        if (spinning_ || idleThreads_ <= wakesPending_) return false;
        ++wakesPending_;
        return true;
    }

    // Delivers the sink's queued messages in order, up to one turn's worth, then hands it back to the
    // ready list if more are waiting.
    void serveTurn(const SinkPointer& state) {
        bool settledAny = false;
        bool forget = false;
        bool again = false;
        {
            std::unique_lock<std::mutex> lock(state->lock);
            for (int delivered = 0;; ++delivered) {
                if (state->queue.empty() || stopping_.load(std::memory_order_acquire)) {
                    state->scheduled = false;
                    forget = !state->hasTopics();
                    break;
                }
                if (delivered == kDeliveriesPerTurn) {
                    again = true;
                    break;
                }
                std::shared_ptr<LocalMessage> message = std::move(state->queue.front());
                state->queue.pop_front();
                // The sink may have left this message's topic since it was queued.
                if (state->matches(message->getTargetTopic())) {
                    state->delivering = true;
                    state->deliveringOn = std::this_thread::get_id();
                    lock.unlock();
                    if (settledAny) wakeDrain();
                    settledAny = false;
                    deliver(*state->sink, std::move(message));
                    lock.lock();
                    state->delivering = false;
                    ++state->deliveriesEnded;
                    if (state->unsubscribers != 0) state->idle.notify_all();
                }
                ++state->settled;
                settledAny = true;
            }
        }
        if (settledAny) wakeDrain();
        if (again) {
            std::vector<SinkPointer> self{state};
            makeReady(self);
        }
        if (forget) forgetIfUnused(state);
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

    std::array<RegistryShard, kShards> registry_;
    std::array<TopicShard, kShards> topics_;
    std::shared_mutex patternLock_;
    // Each pattern's text once, with the number of entries that use it; guarded by patternLock_.
    std::unordered_map<std::string, size_t> patternTexts_;
    std::vector<PatternEntry> patterns_;
    uint64_t patternVersion_ = 0;  // changes with every entry added or removed; guarded by patternLock_
    std::atomic<size_t> patternCount_{0};

    const int threadCount_;
    std::mutex readyLock_;  // guards ready_, spinning_, idleThreads_, wakesPending_, running_
    std::condition_variable work_;
    std::condition_variable stopped_;
    // Keeps the room of the largest fan-out, which comes back with every event.
    RingQueue<SinkPointer> ready_{kReadyKeptSlots};
    std::atomic<size_t> readyCount_{0};  // ready_.size(), for polling without the lock
    bool spinning_ = false;              // a bus thread is polling for work
    int idleThreads_ = 0;
    int wakesPending_ = 0;  // notified idle threads that have not woken yet
    int running_ = 0;       // bus threads inside serve()
    std::atomic<bool> stopping_{false};
    std::atomic<int> largeSends_{0};  // sends to many sinks between their first batch and their last

    std::mutex drainLock_;
    std::condition_variable drainWake_;
    std::atomic<int> drainers_{0};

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
