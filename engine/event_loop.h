// A small readiness loop over epoll: descriptors are watched for input or output with a caller's pointer
// beside them, a wait hands back what became ready, and any thread may wake a waiting loop through an
// eventfd. What to do with an event, time-outs and ownership are the caller's. One thread waits on a
// loop; watching, changing and forgetting descriptors and waking are safe from any thread. The web socket
// loops run on it; the engine's own thread runs the dispatcher (dispatcher.h), which is the tool for new
// loops.
#pragma once

#include <sys/epoll.h>

#include <cstdint>

struct event_loop {
    int epoll_fd = -1;
    int wake_fd = -1;
};

// What a wait reports for one descriptor: the caller's pointer and the ready conditions.
struct loop_event {
    void* data;
    uint32_t events;
};

enum : uint32_t {
    LOOP_READ = EPOLLIN | EPOLLRDHUP,
    LOOP_WRITE = EPOLLOUT,
    // Reported once, then the descriptor is quiet until it is changed again (event_loop_change).
    LOOP_ONCE = EPOLLONESHOT,
    LOOP_CLOSED = EPOLLHUP | EPOLLERR | EPOLLRDHUP,
};

// 0 when the loop is ready, -1 (errno set) when epoll or the eventfd could not be made.
int event_loop_open(event_loop* loop);
void event_loop_close(event_loop* loop);

// Starts watching fd for events (LOOP_* bits), reporting data. 0, or -1 with errno set.
int event_loop_add(event_loop* loop, int fd, uint32_t events, void* data);
// Replaces the events and pointer of a watched descriptor (and re-arms a LOOP_ONCE one). 0, or -1.
int event_loop_change(event_loop* loop, int fd, uint32_t events, void* data);
// Stops watching fd (closing fd does the same). 0, or -1 with errno set.
int event_loop_forget(event_loop* loop, int fd);

// Waits up to timeout_ms (-1: no limit) for ready descriptors or a wake-up, and fills at most max events.
// Returns how many were filled (0 on time-out, a wake-up or a signal); *woken tells whether
// event_loop_wake was called since the last wait.
int event_loop_wait(event_loop* loop, loop_event* out, int max, int timeout_ms, bool* woken);
// Makes the current or next wait return at once.
void event_loop_wake(event_loop* loop);
