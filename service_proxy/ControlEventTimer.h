// One thread queues the control event on every registered listener: first a period after it registered,
// then every period; it sleeps until the earliest due time, starts with the first listener and is joined
// when the last goes. A listener registers in its constructor and deregisters in its destructor; remove
// returns only when no timer call on that listener is in progress, so destruction never races one. Lock
// order: the timer's lock (and remove's wait for a call) before the listener's sender lock and the Socket's
// queue lock; calls run with the timer's lock released, and no one destroys a listener holding the others.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

class WebSocketListener;

class ControlEventTimer {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kPeriod{10};

    // event: the text queued on each listener; period: the time between two events of one listener.
    ControlEventTimer(std::string event, Clock::duration period);
    // Ends and joins the thread; the listeners must have gone before.
    ~ControlEventTimer();
    ControlEventTimer(const ControlEventTimer&) = delete;
    ControlEventTimer& operator=(const ControlEventTimer&) = delete;

    // The listener's first event is due one period from now; adding it again changes nothing.
    void add(WebSocketListener* listener);
    // No event is queued on the listener once this returns. The thread is joined when the listener was
    // the last one, unless the call comes from inside the timer's own call (a listener that goes while
    // the timer queues on it); that thread then ends by itself and is joined later.
    void remove(WebSocketListener* listener);

  private:
    struct Call {
        WebSocketListener* listener;
        std::thread::id thread;
    };

    void run(uint64_t generation);
    bool inOwnCall() const;
    // Threads to join outside the lock: every ended one but the calling thread's own.
    std::vector<std::thread> takeEnded();
    static void joinAll(std::vector<std::thread>& threads);

    const std::string event_;
    const Clock::duration period_;

    std::mutex lock_;
    // Wakes the thread: an earlier due time, or the end of its generation.
    std::condition_variable wake_;
    // Wakes remove: a call has returned.
    std::condition_variable callDone_;
    std::set<std::pair<Clock::time_point, WebSocketListener*>> queue_;
    std::unordered_map<WebSocketListener*, Clock::time_point> dueOf_;
    // The calls being made now: at most one per timer thread (an ended thread may still finish its own).
    std::vector<Call> calls_;
    // The thread of the current generation; it runs while generation_ is its own.
    std::thread thread_;
    uint64_t generation_ = 0;
    // Threads whose generation ended while they were in a call, so that nobody could join them then.
    std::vector<std::thread> ended_;
};
