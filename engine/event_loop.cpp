// The readiness loop: one epoll set and one eventfd that is always watched, so that a wake-up is one
// write and costs the waiting thread nothing while nobody wakes it. The eventfd's own event carries a
// pointer to the loop itself, which no caller can watch, so it never reaches the caller.
#include "engine/event_loop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

int event_loop_open(event_loop* loop) {
    loop->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    loop->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = loop;
    if (loop->epoll_fd < 0 || loop->wake_fd < 0 ||
        epoll_ctl(loop->epoll_fd, EPOLL_CTL_ADD, loop->wake_fd, &ev) != 0) {
        const int error = errno;
        event_loop_close(loop);
        errno = error;
        return -1;
    }
    return 0;
}

void event_loop_close(event_loop* loop) {
    if (loop->epoll_fd >= 0) close(loop->epoll_fd);
    if (loop->wake_fd >= 0) close(loop->wake_fd);
    loop->epoll_fd = loop->wake_fd = -1;
}

namespace {

int control(event_loop* loop, int operation, int fd, uint32_t events, void* data) {
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = data;
    return epoll_ctl(loop->epoll_fd, operation, fd, &ev);
}

}  // namespace

int event_loop_add(event_loop* loop, int fd, uint32_t events, void* data) {
    return control(loop, EPOLL_CTL_ADD, fd, events, data);
}

int event_loop_change(event_loop* loop, int fd, uint32_t events, void* data) {
    return control(loop, EPOLL_CTL_MOD, fd, events, data);
}

int event_loop_forget(event_loop* loop, int fd) {
    return control(loop, EPOLL_CTL_DEL, fd, 0, nullptr);
}

int event_loop_wait(event_loop* loop, loop_event* out, int max, int timeout_ms, bool* woken) {
    enum { BATCH = 256 };
    epoll_event ready[BATCH];
    *woken = false;
    const int n = epoll_wait(loop->epoll_fd, ready, max < BATCH ? max : BATCH, timeout_ms);
    if (n < 0) return errno == EINTR ? 0 : -1;
    int filled = 0;
    for (int i = 0; i < n; ++i) {
        if (ready[i].data.ptr == loop) {
            uint64_t count;
            while (read(loop->wake_fd, &count, sizeof count) < 0 && errno == EINTR) {
            }
            *woken = true;
            continue;
        }
        out[filled++] = loop_event{ready[i].data.ptr, ready[i].events};
    }
    return filled;
}

void event_loop_wake(event_loop* loop) {
    const uint64_t one = 1;
    while (write(loop->wake_fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}
