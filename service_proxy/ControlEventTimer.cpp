// The shared control-event thread: due times in one ordered set, a wait until the first of them, and the
// send made with the timer's lock released while the call is marked, so that remove can wait it out. A
// thread belongs to one generation; emptying the set ends the generation, and whoever ends it joins it
// outside the lock (or, from inside that thread's own call, leaves it to be joined later).
#include "service_proxy/ControlEventTimer.h"

#include <algorithm>
#include <exception>

#include "websocket/WebSocketListener.h"

ControlEventTimer::ControlEventTimer(std::string event, Clock::duration period)
    : event_(std::move(event)), period_(period) {}

ControlEventTimer::~ControlEventTimer() {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> guard(lock_);
        ++generation_;
        queue_.clear();
        dueOf_.clear();
        if (thread_.joinable()) ended_.push_back(std::move(thread_));
        threads = takeEnded();
    }
    wake_.notify_all();
    joinAll(threads);
}

void ControlEventTimer::add(WebSocketListener* listener) {
    std::vector<std::thread> threads;
    bool earliest = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (dueOf_.count(listener) != 0) return;
        const Clock::time_point due = Clock::now() + period_;
        dueOf_.emplace(listener, due);
        earliest = queue_.emplace(due, listener).first == queue_.begin();
        if (!thread_.joinable()) {
            // The first listener since the last one went: a new generation and its thread. If the thread
            // cannot start, the listener stays registered and gets no control event.
            threads = takeEnded();
            const uint64_t generation = ++generation_;
            try {
                thread_ = std::thread([this, generation] { run(generation); });
            } catch (const std::exception&) {
            }
            earliest = false;
        }
    }
    // With one period for all, a new listener is due last; the wake is for a timer given other times.
    if (earliest) wake_.notify_all();
    joinAll(threads);
}

void ControlEventTimer::remove(WebSocketListener* listener) {
    std::vector<std::thread> threads;
    bool ending = false;
    {
        std::unique_lock<std::mutex> guard(lock_);
        const auto found = dueOf_.find(listener);
        if (found != dueOf_.end()) {
            queue_.erase({found->second, listener});
            dueOf_.erase(found);
        }
        // A call on this listener that began before the erase ends before the listener does; the calling
        // thread's own call (the listener going while the timer queues on it) is not waited for.
        const std::thread::id self = std::this_thread::get_id();
        callDone_.wait(guard, [&] {
            return std::none_of(calls_.begin(), calls_.end(), [&](const Call& call) {
                return call.listener == listener && call.thread != self;
            });
        });
        const bool own = inOwnCall();
        if (queue_.empty() && thread_.joinable()) {
            ++generation_;
            ending = true;
            ended_.push_back(std::move(thread_));
        }
        // From inside a call the calling thread's own handle stays in ended_: a thread cannot join itself.
        if (!own) threads = takeEnded();
    }
    if (ending) wake_.notify_all();
    joinAll(threads);
}

void ControlEventTimer::run(uint64_t generation) {
    std::unique_lock<std::mutex> guard(lock_);
    while (generation_ == generation) {
        if (queue_.empty()) {
            wake_.wait(guard);
            continue;
        }
        const auto [due, listener] = *queue_.begin();
        const Clock::time_point now = Clock::now();
        if (now < due) {
            wake_.wait_until(guard, due);
            continue;
        }
        queue_.erase(queue_.begin());
        // Every period from registration; a listener the thread fell behind on is not sent a burst.
        Clock::time_point next = due + period_;
        if (next <= now) next = now + period_;
        queue_.emplace(next, listener);
        dueOf_[listener] = next;
        calls_.push_back({listener, std::this_thread::get_id()});
        guard.unlock();
        try {
            listener->send(event_);
        } catch (const std::exception&) {
            // A control event that could not be queued is lost; the next one is due as usual.
        }
        guard.lock();
        calls_.erase(std::find_if(calls_.begin(), calls_.end(), [](const Call& call) {
            return call.thread == std::this_thread::get_id();
        }));
        callDone_.notify_all();
    }
}

bool ControlEventTimer::inOwnCall() const {
    const std::thread::id self = std::this_thread::get_id();
    return std::any_of(calls_.begin(), calls_.end(), [&](const Call& call) { return call.thread == self; });
}

std::vector<std::thread> ControlEventTimer::takeEnded() {
    std::vector<std::thread> threads;
    const std::thread::id self = std::this_thread::get_id();
    for (auto it = ended_.begin(); it != ended_.end();) {
        if (it->get_id() == self) {
            ++it;
            continue;
        }
        threads.push_back(std::move(*it));
        it = ended_.erase(it);
    }
    return threads;
}

void ControlEventTimer::joinAll(std::vector<std::thread>& threads) {
    for (std::thread& thread : threads) {
        if (thread.joinable()) thread.join();
    }
}
