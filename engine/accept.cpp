// The first loop and its accepting, for the whole process. Listeners are handlers on its dispatcher, as
// are its waiting connections (waiting_set.cpp) and the refused callers still held (refused_callers.cpp);
// a pause in accepting (a periodic timer that looks for room until there is some) and the refusal log's
// flush are its timers. Each connection it lets in goes to the loops in turn, this one included, and
// lives there. Everything here runs on the first loop, at the time of its dispatcher's pass.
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
#include <thread>

#include "engine/access_list.h"
#include "engine/connection_io.h"
#include "engine/connection_loop.h"
#include "engine/descriptor_budget.h"
#include "engine/options.h"
#include "engine/refusal_log.h"
#include "engine/refused_callers.h"
#include "engine/server.h"
#include "engine/waiting_set.h"

namespace {

struct acceptor;

// What a listener's handler is given.
struct listener_watch {
    acceptor* owner;
    socket_record* listener;
};

struct acceptor {
    server_context* ctx = nullptr;
    dispatcher* loop = nullptr;  // the first loop's
    waiting_set* set = nullptr;  // the first loop's
    listener_watch* listeners = nullptr;
    int32_t listener_count = 0;
    bool accepting = false;                                // the listeners are watched
    loop_timer resume{};                                   // the end of a pause in accepting
    refusal_log refusals;                                  // by the access list
    refusal_log caller_refusals{REFUSAL_CALLER, 0, 0, 0};  // of another account's processes
    loop_timer refusal_flush{};
    refused_callers refused;
};

void on_listener(void* data, uint32_t ready);

void watch_listeners(acceptor* a, bool on) {
    if (a->accepting == on) return;
    for (int32_t i = 0; i < a->listener_count; ++i) {
        const int fd = a->listeners[i].listener->sock;
        if (on) {
            dispatcher_watch(a->loop, fd, DISPATCH_READ, on_listener, &a->listeners[i]);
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

// The refusals of a second past its lines are told once it is over, even when no other refusal comes.
// Armed again at every refusal: the timer's slack keeps it in place while its time stays the same.
void arm_refusal_flush(acceptor* a) {
    int64_t due = refusal_log_due_ms(&a->refusals);
    const int64_t callers_due = refusal_log_due_ms(&a->caller_refusals);
    if (due < 0 || (callers_due >= 0 && callers_due < due)) due = callers_due;
    if (due >= 0) dispatcher_arm(a->loop, &a->refusal_flush, due);
}

void on_refusal_flush(void* data) {
    auto* a = static_cast<acceptor*>(data);
    const int64_t now = dispatcher_now(a->loop);
    flush_refusal_log(a->ctx, &a->refusals, now);
    flush_refusal_log(a->ctx, &a->caller_refusals, now);
    arm_refusal_flush(a);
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
        log_refusal(ctx, &a->refusals, &accepted.rsa, dispatcher_now(a->loop));
        arm_refusal_flush(a);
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
            log_refusal(ctx, &a->caller_refusals, &accepted.rsa, dispatcher_now(a->loop));
            arm_refusal_flush(a);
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
    admit_connection(a->set, p, &ctx->loops[ctx->next_loop++ % static_cast<uint32_t>(ctx->loop_count)]);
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

void* accept_loop(void* arg) {
    acceptor a;
    a.ctx = static_cast<server_context*>(arg);
    server_context* ctx = a.ctx;
    a.loop = &ctx->loops[0].loop;
    a.set = ctx->loops[0].waiting;
    refused_callers_open(&a.refused, ctx);
    a.resume.fire = on_resume;
    a.resume.data = &a;
    a.resume.period_ms = ACCEPT_PAUSE_MS;
    a.refusal_flush.fire = on_refusal_flush;
    a.refusal_flush.data = &a;
    a.refusal_flush.slack_ms = REFUSAL_LOG_FLUSH_SLACK_MS;
    for (socket_record* sp = ctx->listening_sockets; sp != nullptr; sp = sp->next) ++a.listener_count;
    a.listeners = static_cast<listener_watch*>(
        calloc(static_cast<size_t>(std::max(a.listener_count, 1)), sizeof(listener_watch)));
    if (a.listeners != nullptr) {
        int32_t i = 0;
        for (socket_record* sp = ctx->listening_sockets; sp != nullptr; sp = sp->next) {
            a.listeners[i++] = listener_watch{&a, sp};
        }
        watch_listeners(&a, true);
    }

    run_connection_loop(&ctx->loops[0]);

    watch_listeners(&a, false);
    free(a.listeners);
    close_all_listening_sockets(ctx);
    refused_callers_close(&a.refused);
    dispatcher_cancel(a.loop, &a.resume);
    dispatcher_cancel(a.loop, &a.refusal_flush);
    finish_connection_loop(&ctx->loops[0]);
    std::lock_guard<std::mutex> guard(ctx->lock);
    close_all(ctx->queue_first);
    ctx->queue_first = ctx->queue_last = nullptr;
    ctx->stop_flag.store(STOP_ACCEPT_DONE);
    return nullptr;
}
