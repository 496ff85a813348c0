// The accept thread: one epoll set over the listeners, the wake-up and every waiting connection. Each
// waiting connection is read without blocking as its bytes come; once its head is complete (or fills
// the buffer, which the worker answers with 413) it goes to the queue. A worker that let a head through
// hands its connection back when the body is still to come: the body is read here as well, and the
// connection is queued again once it is whole. Waiting connections sit in one list in the order of
// their deadlines (one per request, head and body together): the first are the first to time out and the
// first closed when the set is full. Bodies for which there is no room yet wait unread in a second list,
// first come first served, their clock stopped. Everything here runs on the accept thread except
// return_connection and return_for_body, which workers call.
#include "engine/waiting_set.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "engine/access_list.h"
#include "engine/connection_io.h"
#include "engine/error_log.h"
#include "engine/options.h"
#include "engine/refusal_log.h"
#include "engine/request_body.h"
#include "engine/request_parse.h"
#include "engine/server.h"

namespace {

// A first read that is not a whole head grows the buffer from this size up to max_request_size.
constexpr int32_t kFirstBuffer = 2048;
constexpr int kEventsPerWait = 256;

struct waiting_set {
    server_context* ctx;
    pending_connection* first = nullptr;  // earliest deadline
    pending_connection* last = nullptr;
    int32_t count = 0;
    // Bodies waiting for room, oldest first.
    pending_connection* room_first = nullptr;
    pending_connection* room_last = nullptr;
    int32_t room_count = 0;
    int32_t cap = WAITING_CONNECTIONS_MAX;
    int32_t buf_size = 0;
    int64_t timeout_ms = 0;
    bool accepting = false;        // listeners are in the epoll set
    int64_t accept_resume_ms = 0;  // when a pause for want of descriptors ends
    refusal_log refusals;
};

// In deadline order. A new head's deadline is the latest of all, and a body's was set when its head
// began, so the place is found from the end in a step or a few.
void link_by_deadline(waiting_set* set, pending_connection* p) {
    pending_connection* before = set->last;
    while (before != nullptr && before->deadline_ms > p->deadline_ms) before = before->prev;
    p->prev = before;
    p->next = before != nullptr ? before->next : set->first;
    if (p->next != nullptr) {
        p->next->prev = p;
    } else {
        set->last = p;
    }
    if (before != nullptr) {
        before->next = p;
    } else {
        set->first = p;
    }
    ++set->count;
}

void link_awaiting_room(waiting_set* set, pending_connection* p) {
    p->prev = set->room_last;
    p->next = nullptr;
    if (set->room_last != nullptr) {
        set->room_last->next = p;
    } else {
        set->room_first = p;
    }
    set->room_last = p;
    ++set->room_count;
    set->ctx->bodies_awaiting_room.fetch_add(1);
}

pending_connection* unlink_first_awaiting_room(waiting_set* set) {
    pending_connection* p = set->room_first;
    set->room_first = p->next;
    if (set->room_first != nullptr) {
        set->room_first->prev = nullptr;
    } else {
        set->room_last = nullptr;
    }
    p->prev = p->next = nullptr;
    --set->room_count;
    set->ctx->bodies_awaiting_room.fetch_sub(1);
    return p;
}

void unlink(waiting_set* set, pending_connection* p) {
    if (p->prev != nullptr) {
        p->prev->next = p->next;
    } else {
        set->first = p->next;
    }
    if (p->next != nullptr) {
        p->next->prev = p->prev;
    } else {
        set->last = p->prev;
    }
    p->prev = p->next = nullptr;
    --set->count;
}

void free_pending(server_context* ctx, pending_connection* p) {
    free(p->buf);
    // A body buffer holds its room (one waiting for room has none yet).
    if (p->body != nullptr) {
        free(p->body);
        release_body_room(ctx, p->body_len);
    }
    free(p);
}

// Closes a connection without a reply: our end first, then what the client still sent is dropped, so
// that the close does not reset a connection whose client still reads.
void close_pending(server_context* ctx, pending_connection* p) {
    shutdown(p->client.sock, SHUT_WR);
    char discard[512];
    while (recv(p->client.sock, discard, sizeof(discard), MSG_DONTWAIT) > 0) {
    }
    close(p->client.sock);
    free_pending(ctx, p);
}

void drop_waiting(waiting_set* set, pending_connection* p) {
    unlink(set, p);
    close_pending(set->ctx, p);
}

// Makes room for one more: the waiting connections nearest their deadline are closed first, then the
// bodies that wait longest for room. false when every held connection is queued for a worker, so that
// nothing can be closed (the caller stops accepting).
bool make_room(waiting_set* set) {
    while (set->count + set->room_count + set->ctx->queued.load() >= set->cap) {
        if (set->first != nullptr) {
            drop_waiting(set, set->first);
        } else if (set->room_first != nullptr) {
            close_pending(set->ctx, unlink_first_awaiting_room(set));
        } else {
            return false;
        }
    }
    return true;
}

void start_waiting(waiting_set* set, pending_connection* p, bool fresh) {
    link_by_deadline(set, p);
    const uint32_t events = LOOP_READ | LOOP_ONCE;
    // A kept-alive connection is still in the set, only disarmed since its last head.
    const int rc = fresh ? event_loop_add(&set->ctx->loop, p->client.sock, events, p)
                         : event_loop_change(&set->ctx->loop, p->client.sock, events, p);
    if (rc != 0 && (fresh || event_loop_add(&set->ctx->loop, p->client.sock, events, p) != 0)) {
        drop_waiting(set, p);
    }
}

void watch_listeners(waiting_set* set, bool on) {
    if (set->accepting == on) return;
    for (socket_record* sp = set->ctx->listening_sockets; sp != nullptr; sp = sp->next) {
        if (on) {
            event_loop_add(&set->ctx->loop, sp->sock, EPOLLIN, sp);
        } else {
            event_loop_forget(&set->ctx->loop, sp->sock);
        }
    }
    set->accepting = on;
}

bool is_listener(const server_context* ctx, const void* data) {
    for (const socket_record* sp = ctx->listening_sockets; sp != nullptr; sp = sp->next) {
        if (sp == data) return true;
    }
    return false;
}

void queue_for_worker(waiting_set* set, pending_connection* p) {
    unlink(set, p);
    queue_push(set->ctx, p);
}

enum read_outcome { HEAD_READY, HEAD_AWAITED, CONNECTION_GONE };
enum body_outcome { BODY_WHOLE, BODY_AWAITED, BODY_FAILED };

// Reads what has arrived of a body without waiting: BODY_WHOLE once it is whole or the client has ended
// its side (the body is used as far as it arrived), BODY_AWAITED while more is to come, BODY_FAILED on
// an error of the connection.
body_outcome read_body_available(pending_connection* p) {
    while (p->body_have < p->body_len) {
        const ssize_t n = recv(p->client.sock, p->body + p->body_have,
                               static_cast<size_t>(p->body_len - p->body_have), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return BODY_AWAITED;
        if (n < 0) return BODY_FAILED;
        if (n == 0) return BODY_WHOLE;
        p->body_have += n;
    }
    return BODY_WHOLE;
}

// Reads what the connection has without waiting: HEAD_READY once its head is complete or fills the
// buffer (the worker answers that with 413), HEAD_AWAITED while more is to come, CONNECTION_GONE at its
// end of stream or on an error.
read_outcome read_available(waiting_set* set, pending_connection* p) {
    for (;;) {
        if (p->data_len == p->buf_cap) {
            if (p->buf_cap >= set->buf_size) return HEAD_READY;
            const int32_t cap = std::min(set->buf_size, p->buf_cap == 0 ? kFirstBuffer : p->buf_cap * 2);
            char* grown = static_cast<char*>(realloc(p->buf, static_cast<size_t>(cap)));
            if (grown == nullptr) return CONNECTION_GONE;
            p->buf = grown;
            p->buf_cap = cap;
        }
        const ssize_t n = recv(p->client.sock, p->buf + p->data_len,
                               static_cast<size_t>(p->buf_cap - p->data_len), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return HEAD_AWAITED;
        // Gone before a whole head: nothing to answer.
        if (n <= 0) return CONNECTION_GONE;
        p->data_len += static_cast<int32_t>(n);
        // A control byte is only final once the client stops sending: a later complete head still wins.
        if (request_head_length(p->buf, p->data_len) > 0) return HEAD_READY;
    }
}

// Takes one waiting connection from the listener; false when none is waiting or no descriptor is left.
bool accept_new_connection(waiting_set* set, const socket_record* listener) {
    server_context* ctx = set->ctx;
    socket_record accepted{};
    socklen_t len = sizeof(accepted.rsa.sin);
    accepted.sock =
        accept4(listener->sock, reinterpret_cast<sockaddr*>(&accepted.rsa.sin), &len, SOCK_CLOEXEC);
    if (accepted.sock < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            // Accepting again at once would fail again at once: the thread would spin. Connections wait
            // in the listen queue until descriptors are free again.
            watch_listeners(set, false);
            set->accept_resume_ms = steady_now_ms() + ACCEPT_PAUSE_MS;
            return false;
        }
        return errno == EINTR || errno == ECONNABORTED;
    }
    accepted.rsa.len = static_cast<int32_t>(len);
    // The address the client actually reached: only a listener on 0.0.0.0 leaves it open.
    accepted.lsa = listener->lsa;
    if (listener->lsa.sin.sin_addr.s_addr == htonl(INADDR_ANY)) {
        len = sizeof(accepted.lsa.sin);
        if (getsockname(accepted.sock, reinterpret_cast<sockaddr*>(&accepted.lsa.sin), &len) == 0) {
            accepted.lsa.len = static_cast<int32_t>(len);
        }
    }
    if (admitted_by_acl(ctx, &accepted.rsa) == 0) {
        log_refusal(ctx, &set->refusals, &accepted.rsa, steady_now_ms());
        close(accepted.sock);
        return true;
    }
    accepted.is_tls = listener->is_tls;
    accepted.is_proxy = listener->is_proxy;
    const int64_t deadline = request_deadline(ctx);
    // A reply the client stops reading ends once nothing has left for the request time-out: the send
    // gives up and the worker is free again.
    if (set->timeout_ms > 0) {
        timeval tv{static_cast<time_t>(set->timeout_ms / 1000), 0};
        setsockopt(accepted.sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    }
    auto* p = static_cast<pending_connection*>(calloc(1, sizeof(pending_connection)));
    if (p == nullptr || !make_room(set)) {
        free(p);
        close(accepted.sock);
        if (p != nullptr) watch_listeners(set, false);
        return p != nullptr;
    }
    p->client = accepted;
    p->deadline_ms = deadline;
    // A client that sent its request with its connection needs no trip through the set.
    if (!accepted.is_tls && set->buf_size > 0) {
        switch (read_available(set, p)) {
            case HEAD_READY:
                queue_push(ctx, p);
                return true;
            case CONNECTION_GONE:
                close_pending(ctx, p);
                return true;
            case HEAD_AWAITED:
                break;
        }
    }
    start_waiting(set, p, true);
    return true;
}

// Watches the connection for its next bytes. A connection whose head came with its accept was never in
// the set: it is added.
void rearm_or_drop(waiting_set* set, pending_connection* p) {
    const uint32_t events = LOOP_READ | LOOP_ONCE;
    if (event_loop_change(&set->ctx->loop, p->client.sock, events, p) != 0 &&
        event_loop_add(&set->ctx->loop, p->client.sock, events, p) != 0) {
        drop_waiting(set, p);
    }
}

// A connection whose body is being collected became readable: queued once the body is whole.
void read_waiting_body(waiting_set* set, pending_connection* p) {
    switch (read_body_available(p)) {
        case BODY_WHOLE:
            queue_for_worker(set, p);
            return;
        case BODY_FAILED:
            drop_waiting(set, p);
            return;
        case BODY_AWAITED:
            rearm_or_drop(set, p);
            return;
    }
}

// A waiting connection became readable: queued once its head (or body) is there, closed at its end of
// stream before a whole head.
void read_waiting(waiting_set* set, pending_connection* p) {
    if (p->state == PENDING_BODY) {
        read_waiting_body(set, p);
        return;
    }
    // TLS bytes mean nothing before the handshake, which the worker does: readable is enough.
    if (p->client.is_tls || set->buf_size == 0) {
        queue_for_worker(set, p);
        return;
    }
    switch (read_available(set, p)) {
        case HEAD_READY:
            queue_for_worker(set, p);
            return;
        case CONNECTION_GONE:
            drop_waiting(set, p);
            return;
        case HEAD_AWAITED:
            rearm_or_drop(set, p);
            return;
    }
}

// A body that has room starts to be read; its deadline moves on by the time it waited for room, which
// the client did not take.
void start_collecting(waiting_set* set, pending_connection* p) {
    if (p->body == nullptr) {
        p->body = static_cast<char*>(malloc(static_cast<size_t>(p->body_len)));
        if (p->body == nullptr) {
            release_body_room(set->ctx, p->body_len);
            close_pending(set->ctx, p);
            return;
        }
        p->body_have = 0;
        if (p->deadline_ms != 0) p->deadline_ms += steady_now_ms() - p->room_wait_began_ms;
    }
    p->state = PENDING_BODY;
    link_by_deadline(set, p);
    // Bytes may have come while the connection waited disarmed: read them now, as readiness will not say.
    read_waiting_body(set, p);
}

// Room given back by finished requests goes to the bodies that wait longest.
void admit_awaiting_bodies(waiting_set* set) {
    while (set->room_first != nullptr && reserve_body_room(set->ctx, set->room_first->body_len)) {
        start_collecting(set, unlink_first_awaiting_room(set));
    }
}

// A screened head handed back by its worker: its body is read here once there is room for it.
void await_body(waiting_set* set, pending_connection* p) {
    p->room_wait_began_ms = steady_now_ms();
    if (p->body != nullptr) {
        start_collecting(set, p);
        return;
    }
    // Counted as waiting before room is asked for: a worker that gives room back in between then sees
    // it waiting and wakes this thread, so the room cannot be missed.
    p->state = PENDING_ROOM;
    link_awaiting_room(set, p);
    admit_awaiting_bodies(set);
}

void take_returned(waiting_set* set) {
    pending_connection* list;
    {
        std::lock_guard<std::mutex> guard(set->ctx->lock);
        list = set->ctx->returned;
        set->ctx->returned = nullptr;
    }
    while (list != nullptr) {
        pending_connection* p = list;
        list = list->next;
        if (p->state != PENDING_HEAD) {
            // Not refused for the cap: it comes from a worker in the middle of its request, and there are
            // only as many of those as workers.
            await_body(set, p);
            continue;
        }
        if (!make_room(set)) {
            close_pending(set->ctx, p);
            continue;
        }
        p->deadline_ms = request_deadline(set->ctx);
        // A head that came whole with the worker's last read goes straight on, without being armed: an
        // armed descriptor would report its next bytes with this record, which the worker frees.
        if (p->data_len > 0 && request_head_length(p->buf, p->data_len) > 0) {
            queue_push(set->ctx, p);
            continue;
        }
        start_waiting(set, p, false);
    }
}

// A head not whole by its deadline gets no reply; a body not whole by then goes on as far as it arrived.
void close_expired(waiting_set* set, int64_t now) {
    while (set->first != nullptr && set->first->deadline_ms != 0 && set->first->deadline_ms <= now) {
        if (set->first->state == PENDING_BODY) {
            // Still armed for its next bytes: unwatched first, or they would be reported with a record the
            // worker frees.
            event_loop_forget(&set->ctx->loop, set->first->client.sock);
            queue_for_worker(set, set->first);
        } else {
            drop_waiting(set, set->first);
        }
    }
}

int wait_timeout(const waiting_set* set, int64_t now) {
    int64_t until = -1;
    if (set->first != nullptr && set->first->deadline_ms != 0) until = set->first->deadline_ms;
    if (const int64_t due = refusal_log_due_ms(&set->refusals); due >= 0) {
        until = until < 0 ? due : std::min(until, due);
    }
    if (!set->accepting) {
        const int64_t resume = set->accept_resume_ms != 0 ? set->accept_resume_ms : now + ACCEPT_PAUSE_MS;
        until = until < 0 ? resume : std::min(until, resume);
    }
    if (until < 0) return -1;
    return static_cast<int>(std::clamp<int64_t>(until - now, 0, 60 * 60 * 1000));
}

void close_all(server_context* ctx, pending_connection* list) {
    while (list != nullptr) {
        pending_connection* next = list->next;
        close_pending(ctx, list);
        list = next;
    }
}

}  // namespace

int waiting_connections_cap() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return WAITING_CONNECTIONS_MAX;
    }
    const rlim_t half = limit.rlim_cur / 2;
    return static_cast<int>(std::clamp<rlim_t>(half, 16, WAITING_CONNECTIONS_MAX));
}

namespace {

// Gives the worker's socket to the accept thread with the given bytes; false when no memory was left.
bool hand_back(client_connection* conn, const char* bytes, int32_t length, int32_t state) {
    auto* p = static_cast<pending_connection*>(calloc(1, sizeof(pending_connection)));
    if (p == nullptr) return false;
    if (length > 0) {
        p->buf = static_cast<char*>(malloc(static_cast<size_t>(conn->buf_size)));
        if (p->buf == nullptr) {
            free(p);
            return false;
        }
        memcpy(p->buf, bytes, static_cast<size_t>(length));
        p->buf_cap = conn->buf_size;
        p->data_len = length;
    }
    p->state = state;
    if (state != PENDING_HEAD) {
        // The body, and the room it holds, go with the connection.
        p->deadline_ms = conn->deadline_ms;
        p->body = conn->body;
        p->body_len = conn->body_len;
        p->body_have = conn->body_have;
        conn->body = nullptr;
        conn->body_len = conn->body_have = 0;
    }
    p->client = conn->client;
    conn->client.sock = -1;
    server_context* ctx = conn->ctx;
    bool first;
    {
        std::lock_guard<std::mutex> guard(ctx->lock);
        first = ctx->returned == nullptr;
        p->next = ctx->returned;
        ctx->returned = p;
    }
    // One wake-up per batch: the accept thread takes the whole list when it wakes.
    if (first) event_loop_wake(&ctx->loop);
    return true;
}

}  // namespace

bool return_connection(client_connection* conn) {
    return hand_back(conn, conn->buf, conn->data_len, PENDING_HEAD);
}

bool return_for_body(client_connection* conn) {
    // The head as it came, before parsing cut it up: the worker that takes the request on parses it again.
    const request_details& request = conn->request;
    if (request.raw_request == nullptr) return false;
    return hand_back(conn, request.raw_request, request.data_length, PENDING_BODY);
}

void* accept_loop(void* arg) {
    waiting_set set;
    set.ctx = static_cast<server_context*>(arg);
    server_context* ctx = set.ctx;
    set.cap = waiting_connections_cap();
    set.buf_size = std::max(0, option_int(ctx, OPT_MAX_REQUEST_SIZE));
    set.timeout_ms = int64_t{std::max(0, option_int(ctx, OPT_REQUEST_TIMEOUT))} * 1000;
    watch_listeners(&set, true);

    loop_event events[kEventsPerWait];
    while (ctx->stop_flag.load() == STOP_RUNNING) {
        const int64_t before = steady_now_ms();
        bool woken = false;
        const int n = event_loop_wait(&ctx->loop, events, kEventsPerWait, wait_timeout(&set, before), &woken);
        if (n < 0) {
            // Only a broken epoll set fails; pausing keeps the thread from spinning on it.
            std::this_thread::sleep_for(std::chrono::milliseconds(ACCEPT_PAUSE_MS));
            continue;
        }
        if (ctx->stop_flag.load() != STOP_RUNNING) break;
        if (woken) take_returned(&set);
        admit_awaiting_bodies(&set);
        for (int i = 0; i < n; ++i) {
            if (is_listener(ctx, events[i].data)) {
                const auto* listener = static_cast<const socket_record*>(events[i].data);
                // Under load many connections wait at once: take them all, a bounded number per listener
                // so that one busy listener cannot starve the others.
                for (int taken = 0; taken < ACCEPT_BATCH && set.accepting; ++taken) {
                    if (!accept_new_connection(&set, listener)) break;
                }
            } else {
                read_waiting(&set, static_cast<pending_connection*>(events[i].data));
            }
        }
        const int64_t now = steady_now_ms();
        close_expired(&set, now);
        flush_refusal_log(ctx, &set.refusals, now);
        if (!set.accepting && now >= set.accept_resume_ms && set.count + ctx->queued.load() < set.cap) {
            set.accept_resume_ms = 0;
            watch_listeners(&set, true);
        }
    }

    for (socket_record* sp = ctx->listening_sockets; sp != nullptr; sp = sp->next) close(sp->sock);
    while (ctx->listening_sockets != nullptr) {
        socket_record* next = ctx->listening_sockets->next;
        free(ctx->listening_sockets);
        ctx->listening_sockets = next;
    }
    while (set.first != nullptr) drop_waiting(&set, set.first);
    while (set.room_first != nullptr) close_pending(ctx, unlink_first_awaiting_room(&set));
    std::unique_lock<std::mutex> guard(ctx->lock);
    ctx->socket_added.notify_all();
    ctx->thread_count_changed.wait(guard, [ctx] { return ctx->num_threads == 0; });
    // Connections nobody took: closed rather than left waiting on a dead engine.
    close_all(ctx, ctx->queue_first);
    ctx->queue_first = ctx->queue_last = nullptr;
    close_all(ctx, ctx->returned);
    ctx->returned = nullptr;
    guard.unlock();
    ctx->stop_flag.store(STOP_ACCEPT_DONE);
    return nullptr;
}
