// The dispatcher: an epoll set whose events carry the descriptor (its handler is looked up per event, so
// an event of a descriptor unwatched meanwhile finds nothing to call), timers in a binary heap ordered by
// time and arming order, and posted tasks in a list under a lock with an eventfd that is written only
// when the list was empty, so that a burst of posts costs the loop one wake-up. A release asked for while
// tasks wait goes into that list behind them, as a marker that the task phase moves to the pass's
// releases, so it runs after every task posted before it without any record of which tasks name what.
#include "engine/dispatcher.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>

// Monotonic time, so setting the system's wall clock neither fires timers early nor delays them.
// Due times handed to dispatcher_arm must come from this clock, since wait_timeout and
// fire_due_timers compare them with it.
int64_t steady_now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

namespace {

constexpr int kEventsPerPass = 256;

// loop_task::posted: waiting to run, or waiting as a release (in the posted list or the pass's releases).
constexpr int32_t kPostedTask = 1;
constexpr int32_t kPostedRelease = 2;

// The step of a timer's grid: the largest power of two within its slack, so that the grids of different
// slacks meet (every point of a coarser grid is one of each finer grid) and their timers share passes.
int64_t grid_step(int64_t slack_ms) {
    int64_t step = 1;
    while (step <= slack_ms / 2) step *= 2;
    return step;
}

// The first point of the grid at or after at_ms.
int64_t on_grid(int64_t at_ms, int64_t step) {
    const int64_t rest = at_ms % step;
    if (rest == 0) return at_ms;
    return rest > 0 ? at_ms + (step - rest) : at_ms - rest;
}

// Ties go to the timer armed first: of two due at 500 with orders 7 and 9, the one with order 7
// fires first.
bool earlier(const loop_timer* a, const loop_timer* b) {
    return a->due_ms < b->due_ms || (a->due_ms == b->due_ms && a->order < b->order);
}

// Heap moves go through here so that place stays in step with the slot. It holds index + 1, which
// leaves 0 to mean "not armed".
void put(dispatcher* loop, int32_t index, loop_timer* timer) {
    loop->heap[index] = timer;
    timer->place = index + 1;
}

// The moving timer is held aside while later parents slide down, then written once: from index 5
// the path is 2, then 0.
void sift_up(dispatcher* loop, int32_t index) {
    loop_timer* timer = loop->heap[index];
    while (index > 0) {
        const int32_t parent = (index - 1) / 2;
        if (!earlier(timer, loop->heap[parent])) break;
        put(loop, index, loop->heap[parent]);
        index = parent;
    }
    put(loop, index, timer);
}

void sift_down(dispatcher* loop, int32_t index) {
    loop_timer* timer = loop->heap[index];
    for (;;) {
        // Children of index 1 are 3 and 4; the earlier one is compared, so that the one moved up
        // also precedes its sibling.
        int32_t child = 2 * index + 1;
        if (child >= loop->timer_count) break;
        if (child + 1 < loop->timer_count && earlier(loop->heap[child + 1], loop->heap[child])) ++child;
        if (!earlier(loop->heap[child], timer)) break;
        put(loop, index, loop->heap[child]);
        index = child;
    }
    put(loop, index, timer);
}

bool grow_watches(dispatcher* loop, int fd) {
    if (fd < loop->watch_cap) return true;
    // Doubling alone may not reach the descriptor: with a capacity of 64 and fd 200 the result is
    // 201, not 128. The realloc may move the table, so references into it don't outlive this call.
    const int32_t cap = std::max(fd + 1, std::max(64, loop->watch_cap * 2));
    auto* grown =
        static_cast<loop_watch*>(realloc(loop->watches, sizeof(loop_watch) * static_cast<size_t>(cap)));
    if (grown == nullptr) return false;
    // New entries must read as inactive, because lookups test active before anything else.
    memset(grown + loop->watch_cap, 0, sizeof(loop_watch) * static_cast<size_t>(cap - loop->watch_cap));
    loop->watches = grown;
    loop->watch_cap = cap;
    return true;
}

int control(dispatcher* loop, int operation, int fd, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    return epoll_ctl(loop->epoll_fd, operation, fd, &ev);
}

void drain_wake(dispatcher* loop) {
    uint64_t count;
    // One successful read resets the eventfd counter to zero, however many writes it had gathered.
    while (read(loop->wake_fd, &count, sizeof count) < 0 && errno == EINTR) {
    }
}

// Under post_lock: release joins the releases of the pass in progress.
void queue_release(dispatcher* loop, loop_task* release) {
    release->next = nullptr;
    if (loop->releases_last != nullptr) {
        loop->releases_last->next = release;
    } else {
        loop->releases_first = release;
    }
    loop->releases_last = release;
}

// At most limit entries of the posted list, one at a time: each task is off the list before it runs, so
// it may be posted again; a release's marker, reached, joins the pass's releases. The number of tasks run.
int run_tasks(dispatcher* loop, int limit) {
    int ran = 0;
    for (int taken = 0; taken < limit; ++taken) {
        loop_task* task;
        {
            std::lock_guard<std::mutex> guard(loop->post_lock);
            task = loop->posted_first;
            if (task == nullptr) break;
            loop->posted_first = task->next;
            if (loop->posted_first == nullptr) loop->posted_last = nullptr;
            --loop->posted_count;
            if (task->posted == kPostedRelease) {
                queue_release(loop, task);
                continue;
            }
            task->next = nullptr;
            task->posted = 0;
        }
        task->run(task->data);
        ++ran;
    }
    return ran;
}

// The releases whose turn has come, those they ask for among them. Each is idle again before it runs, as
// it usually frees the record it sits in.
void run_releases(dispatcher* loop) {
    for (;;) {
        loop_task* release;
        {
            std::lock_guard<std::mutex> guard(loop->post_lock);
            release = loop->releases_first;
            if (release == nullptr) return;
            loop->releases_first = release->next;
            if (loop->releases_first == nullptr) loop->releases_last = nullptr;
            release->next = nullptr;
            release->posted = 0;
        }
        release->run(release->data);
    }
}

int posted_count(dispatcher* loop) {
    std::lock_guard<std::mutex> guard(loop->post_lock);
    return loop->posted_count;
}

// Tasks, or releases asked for outside a pass, wait.
bool work_waiting(dispatcher* loop) {
    std::lock_guard<std::mutex> guard(loop->post_lock);
    return loop->posted_count > 0 || loop->releases_first != nullptr;
}

// Milliseconds until the earliest timer (-1: none), 0 while work waits; counted from the time of the pass
// that just ended, the one clock read a pass makes (a long pass makes the next timer late by as much).
int wait_timeout(dispatcher* loop) {
    if (work_waiting(loop)) return 0;
    if (loop->timer_count == 0) return -1;
    const int64_t left = loop->heap[0]->due_ms - loop->now_ms;
    return static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX));
}

// An armed timer takes its new time and arming order, and its place in the heap from there.
void refile(dispatcher* loop, loop_timer* timer, int64_t due_ms) {
    const int32_t index = timer->place - 1;
    timer->due_ms = due_ms;
    timer->order = loop->next_order++;
    sift_up(loop, index);
    sift_down(loop, timer->place - 1);
}

void fire_due_timers(dispatcher* loop) {
    const int64_t now = loop->now_ms;
    // Timers armed by these handlers, and the periodic ones filed again here, wait for the next pass.
    const uint64_t armed_before = loop->next_order;
    while (loop->timer_count > 0 && loop->heap[0]->due_ms <= now && loop->heap[0]->order < armed_before) {
        loop_timer* timer = loop->heap[0];
        if (timer->period_ms > 0) {
            // Filed before it fires, so that its handler may cancel or move it like any armed timer.
            int64_t next = timer->due_ms + timer->period_ms;
            if (next <= now) next = now + timer->period_ms;
            refile(loop, timer, on_grid(next, grid_step(timer->slack_ms)));
        } else {
            dispatcher_cancel(loop, timer);
        }
        timer->fire(timer->data);
    }
}

}  // namespace

int dispatcher_open(dispatcher* loop) {
    loop->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    loop->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (loop->epoll_fd < 0 || loop->wake_fd < 0 ||
        control(loop, EPOLL_CTL_ADD, loop->wake_fd, EPOLLIN) != 0) {
        const int error = errno;
        dispatcher_close(loop);
        errno = error;
        return -1;
    }
    loop->stopping.store(0);
    loop->in_pass = false;
    return 0;
}

void dispatcher_close(dispatcher* loop) {
    // Tasks are dropped unrun; a release's marker among them still has its release run, and whatever
    // those releases post is dropped in turn.
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(loop->post_lock);
            for (loop_task* task = loop->posted_first; task != nullptr;) {
                loop_task* next = task->next;
                if (task->posted == kPostedRelease) {
                    queue_release(loop, task);
                } else {
                    task->next = nullptr;
                    task->posted = 0;
                }
                task = next;
            }
            loop->posted_first = loop->posted_last = nullptr;
            loop->posted_count = 0;
            if (loop->releases_first == nullptr) break;
        }
        run_releases(loop);
    }
    if (loop->epoll_fd >= 0) close(loop->epoll_fd);
    if (loop->wake_fd >= 0) close(loop->wake_fd);
    loop->epoll_fd = loop->wake_fd = -1;
    free(loop->watches);
    loop->watches = nullptr;
    loop->watch_cap = 0;
    for (int32_t i = 0; i < loop->timer_count; ++i) loop->heap[i]->place = 0;
    free(loop->heap);
    loop->heap = nullptr;
    loop->timer_count = loop->heap_cap = 0;
}

int dispatcher_watch(dispatcher* loop, int fd, uint32_t events, dispatch_io_handler handler, void* data) {
    if (fd < 0 || fd == loop->wake_fd) {
        errno = EBADF;
        return -1;
    }
    if (!grow_watches(loop, fd)) {
        errno = ENOMEM;
        return -1;
    }
    loop_watch& watch = loop->watches[fd];
    // The same conditions for a new handler: the kernel's set already says all there is to say.
    if (watch.active != 0 && watch.events == events) {
        watch.handler = handler;
        watch.data = data;
        return 0;
    }
    int rc;
    if (watch.active != 0) {
        rc = control(loop, EPOLL_CTL_MOD, fd, events);
        // Closed without an unwatch, and the number given to a new descriptor since.
        if (rc != 0 && errno == ENOENT) rc = control(loop, EPOLL_CTL_ADD, fd, events);
    } else {
        rc = control(loop, EPOLL_CTL_ADD, fd, events);
    }
    if (rc != 0) return -1;
    watch = loop_watch{handler, data, events, 1};
    return 0;
}

void dispatcher_unwatch(dispatcher* loop, int fd) {
    if (fd < 0 || fd >= loop->watch_cap || loop->watches[fd].active == 0) return;
    control(loop, EPOLL_CTL_DEL, fd, 0);
    loop->watches[fd] = loop_watch{};
    // Blanks events of this descriptor still undelivered in the current pass. Otherwise, if its
    // number were reused and watched by a later handler, the new watch would receive the old
    // event.
    for (int32_t i = loop->batch_next; i < loop->batch_count; ++i) {
        if (loop->batch[i].data.fd == fd) loop->batch[i].data.fd = -1;
    }
}

int64_t dispatcher_now(const dispatcher* loop) {
    return loop->in_pass ? loop->now_ms : steady_now_ms();
}

int dispatcher_arm(dispatcher* loop, loop_timer* timer, int64_t at_ms) {
    if (timer->place != 0) {
        // Still due within the slack of the new time: it serves as it is.
        if (timer->slack_ms > 0 && timer->due_ms >= at_ms && timer->due_ms - at_ms < timer->slack_ms)
            return 0;
        refile(loop, timer, on_grid(at_ms, grid_step(timer->slack_ms)));
        return 0;
    }
    if (loop->timer_count == loop->heap_cap) {
        const int32_t cap = std::max(64, loop->heap_cap * 2);
        auto* grown =
            static_cast<loop_timer**>(realloc(loop->heap, sizeof(loop_timer*) * static_cast<size_t>(cap)));
        if (grown == nullptr) return -1;
        loop->heap = grown;
        loop->heap_cap = cap;
    }
    timer->due_ms = on_grid(at_ms, grid_step(timer->slack_ms));
    timer->order = loop->next_order++;
    put(loop, loop->timer_count++, timer);
    sift_up(loop, loop->timer_count - 1);
    return 0;
}

void dispatcher_cancel(dispatcher* loop, loop_timer* timer) {
    if (timer->place == 0) return;
    const int32_t index = timer->place - 1;
    timer->place = 0;
    loop_timer* last = loop->heap[--loop->timer_count];
    if (index == loop->timer_count) return;
    put(loop, index, last);
    // The last timer can come from another branch and be earlier than its new parent. With due
    // times 1, 10, 2, 11, 12, 3, cancelling 11 puts 3 under 10, so it must rise.
    sift_up(loop, index);
    sift_down(loop, last->place - 1);
}

void dispatcher_post(dispatcher* loop, loop_task* task) {
    bool first;
    {
        std::lock_guard<std::mutex> guard(loop->post_lock);
        if (task->posted != 0) return;
        task->posted = kPostedTask;
        task->next = nullptr;
        first = loop->posted_first == nullptr;
        if (loop->posted_last != nullptr) {
            loop->posted_last->next = task;
        } else {
            loop->posted_first = task;
        }
        loop->posted_last = task;
        ++loop->posted_count;
    }
    // A loop that found the list non-empty runs it without being woken.
    if (first) {
        const uint64_t one = 1;
        while (write(loop->wake_fd, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }
}

void dispatcher_release(dispatcher* loop, loop_task* release) {
    std::lock_guard<std::mutex> guard(loop->post_lock);
    if (release->posted != 0) return;
    release->posted = kPostedRelease;
    if (loop->posted_first == nullptr) {
        queue_release(loop, release);
        return;
    }
    // Behind the tasks already posted; the list is not empty, so the loop runs it without a wake-up.
    release->next = nullptr;
    loop->posted_last->next = release;
    loop->posted_last = release;
    ++loop->posted_count;
}

// The flag is set before the wake-up, so a loop roused by it sees the stop. A pass already under
// way is finished first.
void dispatcher_stop(dispatcher* loop) {
    loop->stopping.store(1);
    const uint64_t one = 1;
    while (write(loop->wake_fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

bool dispatcher_stopped(const dispatcher* loop) {
    return loop->stopping.load() != 0;
}

int dispatcher_run_posted(dispatcher* loop) {
    const int ran = run_tasks(loop, posted_count(loop));
    run_releases(loop);
    return ran;
}

int dispatcher_run(dispatcher* loop) {
    epoll_event ready[kEventsPerPass];
    loop->now_ms = steady_now_ms();
    while (loop->stopping.load() == 0) {
        const int n = epoll_wait(loop->epoll_fd, ready, kEventsPerPass, wait_timeout(loop));
        if (n < 0 && errno != EINTR) return -1;
        loop->now_ms = steady_now_ms();
        loop->in_pass = true;
        for (int i = 0; i < n; ++i) {
            if (ready[i].data.fd == loop->wake_fd) {
                drain_wake(loop);
                ready[i].data.fd = -1;
            }
        }
        // Set before the tasks run, as they may unwatch descriptors of this batch too.
        loop->batch = ready;
        loop->batch_next = 0;
        loop->batch_count = std::max(n, 0);
        run_tasks(loop, posted_count(loop));
        for (int i = 0; i < loop->batch_count; ++i) {
            loop->batch_next = i + 1;
            const int fd = ready[i].data.fd;
            if (fd < 0 || fd >= loop->watch_cap || loop->watches[fd].active == 0) continue;
            const loop_watch watch = loop->watches[fd];
            watch.handler(watch.data, ready[i].events);
        }
        loop->batch = nullptr;
        loop->batch_next = loop->batch_count = 0;
        fire_due_timers(loop);
        run_releases(loop);
        loop->in_pass = false;
    }
    return 0;
}
