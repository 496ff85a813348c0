// Each loop's accepting. The listeners are shared: every loop watches them, and the kernel wakes one of the
// loops waiting for each new connection (EPOLLEXCLUSIVE), which takes it and keeps it, so no connection
// is handed from one thread to another on its way in. Beside the listeners a loop's dispatcher holds its
// waiting connections (waiting_set.cpp) and the refused callers it still holds (refused_callers.cpp); a
// pause in accepting is its timer (periodic, looking for room until there is some). The refusal logs and
// the caps are the process's, shared by the loops. Everything here runs on the acceptor's loop.
#include "engine/accept.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <new>

#include "engine/access_list.h"
#include "engine/connection_io.h"
#include "engine/connection_loop.h"
#include "engine/descriptor_budget.h"
#include "engine/options.h"
#include "engine/refusal_log.h"
#include "engine/refused_callers.h"
#include "engine/server.h"
#include "engine/waiting_set.h"

// What a listener's handler is given.
struct listener_watch {
    struct acceptor* owner;
    socket_record* listener;
};

// A loop's accepting (connection_loop::acceptor).
struct acceptor {
    server_context* ctx = nullptr;
    dispatcher* loop = nullptr;  // its loop's
    waiting_set* set = nullptr;  // its loop's
    listener_watch* listeners = nullptr;
    int32_t listener_count = 0;
    bool accepting = false;  // the listeners are watched
    loop_timer resume{};     // the end of a pause in accepting
    refused_callers refused;
};

namespace {

void on_listener(void* data, uint32_t ready);

void watch_listeners(acceptor* a, bool on) {
    if (a->accepting == on) return;
    for (int32_t i = 0; i < a->listener_count; ++i) {
        const int fd = a->listeners[i].listener->sock;
        if (on) {
            dispatcher_watch(a->loop, fd, DISPATCH_ACCEPT, on_listener, &a->listeners[i]);
        } else {
            dispatcher_unwatch(a->loop, fd);
        }
    }
    a->accepting = on;
}

// Accepting again at once would fail again at once, or take a connection that cannot be held: the
// connections wait in the listen queue meanwhile.
void pause_accepting(acceptor* a) {
    watch_listeners(a, false);
    dispatcher_arm(a->loop, &a->resume, dispatcher_now(a->loop) + ACCEPT_PAUSE_MS);
}

// Every ACCEPT_PAUSE_MS while paused, until there is room again.
void on_resume(void* data) {
    auto* a = static_cast<acceptor*>(data);
    if (!waiting_set_has_room(a->set)) return;
    dispatcher_cancel(a->loop, &a->resume);
    watch_listeners(a, true);
}

// Takes one waiting connection from the listener; false when none is waiting or no descriptor is left.
bool accept_new_connection(acceptor* a, const socket_record* listener) {
    server_context* ctx = a->ctx;
    connection_link accepted{};
    socklen_t len = sizeof(accepted.rsa.sin);
    // Non-blocking: a loop reads and writes its connections without ever waiting for one of them; a
    // pool thread's write waits in stream_send_all, up to the send time-out.
    const int sock = accept4(listener->sock, reinterpret_cast<sockaddr*>(&accepted.rsa.sin), &len,
                             SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (sock < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            pause_accepting(a);
            return false;
        }
        return errno == EINTR || errno == ECONNABORTED;
    }
    accepted.rsa.len = static_cast<int32_t>(len);
    // Replies go out as they are written: with Nagle's wait, a reply's last small write sat behind the
    // client's delayed acknowledgement of the one before it (40 ms on every kept request but the first).
    const int no_delay = 1;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof(no_delay));
    // The address the client actually reached: only a listener on 0.0.0.0 leaves it open.
    accepted.lsa = listener->lsa;
    if (listener->lsa.sin.sin_addr.s_addr == htonl(INADDR_ANY)) {
        len = sizeof(accepted.lsa.sin);
        if (getsockname(sock, reinterpret_cast<sockaddr*>(&accepted.lsa.sin), &len) == 0) {
            accepted.lsa.len = static_cast<int32_t>(len);
        }
    }
    if (admitted_by_acl(ctx, &accepted.rsa) == 0) {
        ctx->counters.refused_access_list.fetch_add(1, std::memory_order_relaxed);
        log_refusal_at_accept(ctx, REFUSAL_ACCESS_LIST, &accepted.rsa, dispatcher_now(a->loop));
        close(sock);
        return true;
    }
    // The caller is known before anything of its head is awaited: one that may not use the server is
    // answered and let go here, before it can take a place among the waiting connections or push one
    // of them out.
    int32_t verdict = CALLER_UNCHECKED;
    if (ctx->check_caller != nullptr) {
        const connection_ends ends{ntohl(accepted.rsa.sin.sin_addr.s_addr), ntohs(accepted.rsa.sin.sin_port),
                                   ntohl(accepted.lsa.sin.sin_addr.s_addr), ntohs(accepted.lsa.sin.sin_port)};
        verdict = ctx->check_caller(&ends) == CALLER_ALLOWED ? CALLER_ALLOWED : CALLER_REFUSED;
        if (verdict == CALLER_REFUSED) {
            ctx->counters.refused_caller.fetch_add(1, std::memory_order_relaxed);
            log_refusal_at_accept(ctx, REFUSAL_CALLER, &accepted.rsa, dispatcher_now(a->loop));
            refuse_caller(&a->refused, sock, listener->is_tls != 0);
            return true;
        }
    }
    accepted.is_tls = listener->is_tls;
    accepted.is_proxy = listener->is_proxy;
    const int64_t deadline = request_deadline(ctx);
    client_connection* p = new_connection(ctx, sock, &accepted, verdict);
    if (p == nullptr || !waiting_set_make_room(a->set)) {
        free(p);
        close(sock);
        if (p != nullptr) pause_accepting(a);
        return p != nullptr;
    }
    p->deadline_ms = deadline;
    // A page request that had to take a descriptor of the reserve gives it back at the cost of an idle
    // kept connection, which its client opens again when it needs it.
    if (descriptor_in_reserve(sock)) waiting_set_close_oldest_idle(a->set);
    ctx->counters.connections_open.fetch_add(1, std::memory_order_relaxed);
    admit_connection(a->set, p);
    return true;
}

void on_listener(void* data, uint32_t) {
    auto* watch = static_cast<listener_watch*>(data);
    acceptor* a = watch->owner;
    // Under load many connections wait at once: take them all, a bounded number per listener so that one
    // busy listener cannot starve the others.
    for (int taken = 0; taken < ACCEPT_BATCH && a->accepting; ++taken) {
        if (!accept_new_connection(a, watch->listener)) break;
    }
}

void close_all(client_connection* list) {
    while (list != nullptr) {
        client_connection* next = list->next;
        close_connection(list);
        list = next;
    }
}

}  // namespace

void start_accepting(connection_loop* home) {
    auto* a = new (std::nothrow) acceptor();
    if (a == nullptr) return;
    server_context* ctx = home->ctx;
    a->ctx = ctx;
    a->loop = &home->loop;
    a->set = home->waiting;
    refused_callers_open(&a->refused, ctx, a->loop);
    a->resume.fire = on_resume;
    a->resume.data = a;
    a->resume.period_ms = ACCEPT_PAUSE_MS;
    for (socket_record* sp = ctx->listening_sockets; sp != nullptr; sp = sp->next) ++a->listener_count;
    a->listeners = static_cast<listener_watch*>(
        calloc(static_cast<size_t>(std::max(a->listener_count, 1)), sizeof(listener_watch)));
    if (a->listeners != nullptr) {
        int32_t i = 0;
        for (socket_record* sp = ctx->listening_sockets; sp != nullptr; sp = sp->next) {
            a->listeners[i++] = listener_watch{a, sp};
        }
        watch_listeners(a, true);
    }
    home->acceptor = a;
}

void stop_accepting(connection_loop* home) {
    acceptor* a = home->acceptor;
    if (a == nullptr) return;
    watch_listeners(a, false);
    free(a->listeners);
    refused_callers_close(&a->refused);
    dispatcher_cancel(a->loop, &a->resume);
    delete a;
    home->acceptor = nullptr;
}

void close_listeners_and_queue(server_context* ctx) {
    close_all_listening_sockets(ctx);
    std::lock_guard<std::mutex> guard(ctx->lock);
    close_all(ctx->queue_first);
    ctx->queue_first = ctx->queue_last = nullptr;
    ctx->stop_flag.store(STOP_ACCEPT_DONE);
}
