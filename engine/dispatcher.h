// The dispatcher: one thread's event loop. Descriptors are watched with a handler each, timers wait in
// one ordered structure, and any thread may post work onto the loop; one thread runs it until it is
// stopped. While nothing is ready, due or posted the thread sleeps in the kernel: no wake-up while idle.
//
// Use:
//     dispatcher loop;
//     dispatcher_open(&loop);
//     dispatcher_watch(&loop, fd, DISPATCH_READ, on_readable, record);  // handler(record, ready events)
//     timer.fire = on_deadline; timer.data = record;
//     timer.slack_ms = 100;                                             // it may fire 100 ms late
//     dispatcher_arm(&loop, &timer, dispatcher_now(&loop) + 30000);     // fire(record) once unless cancelled
//     tick.fire = on_tick; tick.data = record; tick.period_ms = 1000;
//     dispatcher_arm(&loop, &tick, dispatcher_now(&loop) + 1000);       // fire(record) every second
//     task.run = on_returned; task.data = record;
//     dispatcher_post(&loop, &task);                                    // any thread: run(record) there
//     release.run = free_record; release.data = record;
//     dispatcher_release(&loop, &release);                              // free_record(record) after the pass
//     dispatcher_run(&loop);                                            // until dispatcher_stop
//     dispatcher_close(&loop);
//
// Timers and tasks are records the caller owns (they may sit inside its own records, so arming or
// posting allocates nothing); they must stay valid while armed or posted. A calloc'ed or value-initialised
// record is idle.
//
// Threads. dispatcher_post and dispatcher_stop are safe from any thread at any time between open and
// close. Everything else (watch, unwatch, arm, cancel, release, now, run, run_posted) belongs to the one
// thread that runs the loop, or to any single thread while no thread runs it. Handlers run on the loop's
// thread and may call any of these, including on descriptors and timers other than their own.
//
// Time. A pass reads the clock once, when its wait ends; its tasks, handlers and timers all see that time
// (dispatcher_now), so that what they compute from it agrees, and a timer fires when the pass's time has
// reached it, never before.
//
// Order in one pass: the tasks posted before the pass, in the order they were posted; then the handlers of
// the descriptors found ready; then the timers that are due, earliest first, equal times in the order they
// were armed; last the releases asked for. A descriptor unwatched during a pass gets no handler call later
// in that pass, and a timer cancelled before its turn does not fire. Work posted, timers armed or
// descriptors made ready by a handler are served in a later pass, so a handler that re-arms itself cannot
// starve the rest.
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <cstdint>
#include <mutex>

// The steady clock in milliseconds: the clock of every timer and deadline in the engine.
int64_t steady_now_ms();

// Conditions to watch for, and the conditions a handler is told.
enum : uint32_t {
    DISPATCH_READ = EPOLLIN | EPOLLRDHUP,
    DISPATCH_WRITE = EPOLLOUT,
    // Told with the others when the peer or the descriptor ended; always watched.
    DISPATCH_CLOSED = EPOLLHUP | EPOLLERR | EPOLLRDHUP,
    // A listener that several dispatchers watch: the kernel wakes one of those waiting for each new
    // connection. Watched and unwatched only, never changed in place (the kernel refuses that).
    DISPATCH_ACCEPT = EPOLLIN | EPOLLEXCLUSIVE,
};

using dispatch_io_handler = void (*)(void* data, uint32_t ready);
using dispatch_callback = void (*)(void* data);

// A timer: fire(data) at the time it was armed for or later, unless cancelled first; once, or every
// period_ms until cancelled.
struct loop_timer {
    dispatch_callback fire;
    void* data;
    int64_t due_ms;  // set by dispatcher_arm: when it fires, on its grid
    uint64_t order;  // arming order, so that equal times fire in that order
    // How late it may fire (0: as soon as its time has come). Timers with slack fire on a grid of the
    // largest power of two within it, so that the timers due within one step of the grid fire in one pass
    // and wake the loop once; and an armed timer asked for a time its own still serves is not moved.
    int32_t slack_ms;
    // 0: it fires once. Else the dispatcher arms it again each time it fires, period_ms after the time it
    // was due (rounded to its grid again); a loop that fell a period behind fires it once, not in a burst.
    int32_t period_ms;
    int32_t place;  // 1 + its index in the dispatcher's heap; 0 while not armed
};

// Work posted onto the loop: run(data) once on the loop's thread. Posting a task that is already waiting
// to run does nothing more, so a task used as a signal runs once however often it was posted meanwhile.
// The same record asked for as a release runs as one (dispatcher_release).
struct loop_task {
    dispatch_callback run;
    void* data;
    loop_task* next;  // the dispatcher's, while posted
    int32_t posted;   // the dispatcher's, guarded by its lock: 0 idle, else posted or waiting as a release
};

// One watched descriptor (the dispatcher's own; indexed by descriptor).
struct loop_watch {
    dispatch_io_handler handler;
    void* data;
    uint32_t events;
    int32_t active;
};

struct dispatcher {
    int epoll_fd = -1;
    int wake_fd = -1;
    loop_watch* watches = nullptr;
    int32_t watch_cap = 0;
    loop_timer** heap = nullptr;
    int32_t timer_count = 0;
    int32_t heap_cap = 0;
    uint64_t next_order = 0;
    // The batch being handled, so that an unwatch can void the events of its descriptor still in it.
    epoll_event* batch = nullptr;
    int32_t batch_next = 0;
    int32_t batch_count = 0;
    std::mutex post_lock;
    loop_task* posted_first = nullptr;  // guarded by post_lock
    loop_task* posted_last = nullptr;
    int32_t posted_count = 0;
    // Releases whose turn has come: run at the end of the pass in progress (guarded by post_lock).
    loop_task* releases_first = nullptr;
    loop_task* releases_last = nullptr;
    // The time of the pass in progress, and whether one is.
    int64_t now_ms = 0;
    bool in_pass = false;
    std::atomic<int32_t> stopping{0};
};

// 0 when the dispatcher is ready, -1 (errno set) when its epoll set or wake-up could not be made.
int dispatcher_open(dispatcher* loop);
// Frees what open made. Watched descriptors stay open (they are the caller's); posted tasks are dropped
// unrun and armed timers unfired; releases still waiting run first, so that nothing closed is kept.
void dispatcher_close(dispatcher* loop);

// Watches fd for events (DISPATCH_* bits) with handler(data, ready), or replaces the events, handler and
// data of a watched fd. 0, or -1 with errno set. Unwatch a descriptor before closing it.
int dispatcher_watch(dispatcher* loop, int fd, uint32_t events, dispatch_io_handler handler, void* data);
// Stops watching fd: no handler call for it from now on, not even for an event of the current pass.
void dispatcher_unwatch(dispatcher* loop, int fd);

// The time of the pass in progress on steady_now_ms's clock; outside a pass, the clock's time now.
int64_t dispatcher_now(const dispatcher* loop);

// Arms timer (its fire, data, slack and period set) for at_ms on steady_now_ms's clock: it fires at the
// first point of its grid at or after at_ms (at at_ms itself without slack). An armed timer moves to the
// new time, unless it has slack and the time it is due at already lies within the slack of at_ms: a
// deadline pushed forward by every byte then moves in the heap once per slack, not on every call.
// 0, or -1 when no memory was left (the timer is then not armed).
int dispatcher_arm(dispatcher* loop, loop_timer* timer, int64_t at_ms);
// Disarms timer; nothing when it is not armed.
void dispatcher_cancel(dispatcher* loop, loop_timer* timer);
inline bool timer_armed(const loop_timer* timer) {
    return timer->place != 0;
}

// Any thread: queues task (its run and data set) to run on the loop's thread, waking the loop when it
// sleeps.
void dispatcher_post(dispatcher* loop, loop_task* task);
// For a record that has left the loop (its descriptor unwatched, its timers cancelled, no more posts of
// its tasks to come): release(data) runs at the end of the pass (the next one, when asked for outside a
// pass), once the pass's other handlers and timers, which may still hold the record, have run; and after
// every task posted before it, which may name the record too (those run first, and must find it ended).
// The one place such a record is freed. Asking again while it waits does nothing more.
void dispatcher_release(dispatcher* loop, loop_task* release);
// Any thread: makes dispatcher_run return after the pass in progress, or at once when called before run.
void dispatcher_stop(dispatcher* loop);
bool dispatcher_stopped(const dispatcher* loop);

// Runs passes until dispatcher_stop: 0 then, or -1 (errno set) when the epoll set failed.
int dispatcher_run(dispatcher* loop);
// Runs the tasks posted so far, on the calling thread, and then the releases whose turn came: for a loop
// that stopped, to finish what was handed to it. The number of tasks run.
int dispatcher_run_posted(dispatcher* loop);
