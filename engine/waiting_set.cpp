// The waiting set on the connection thread's dispatcher. Each waiting connection is watched for input
// (level-triggered: only this thread reads it, and reads until the socket is empty) and read without
// blocking as its bytes come; its deadline is a timer of the dispatcher. Once its head is complete (or
// fills the buffer, which the worker answers with 413), or its body is, it is unwatched, its timer
// cancelled, and it goes to the queue. A worker that let a head through posts its connection back when
// the body is still to come; a kept-alive one comes back the same way. Bodies for which there is no room
// yet wait unread, first come first served (a small body passes larger ones), their deadline running.
#include "engine/waiting_set.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "engine/connection_io.h"
#include "engine/descriptor_budget.h"
#include "engine/options.h"
#include "engine/request_body.h"
#include "engine/request_parse.h"
#include "engine/server.h"

namespace {

// A first read that is not a whole head grows the buffer from this size up to max_request_size.
constexpr int32_t kFirstBuffer = 2048;
// How late a waiting connection's deadline may be served, so that the deadlines of connections that
// came close together end in one pass of the loop.
constexpr int32_t kDeadlineSlackMs = 50;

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

// Off the list of bodies waiting for room, its deadline no longer watched: the connection is the
// caller's again.
pending_connection* unlink_awaiting_room(waiting_set* set, pending_connection* p) {
    if (p->prev != nullptr) {
        p->prev->next = p->next;
    } else {
        set->room_first = p->next;
    }
    if (p->next != nullptr) {
        p->next->prev = p->prev;
    } else {
        set->room_last = p->prev;
    }
    p->prev = p->next = nullptr;
    --set->room_count;
    set->ctx->bodies_awaiting_room.fetch_sub(1);
    dispatcher_cancel(&set->ctx->loop, &p->deadline);
    return p;
}

// Out of the set and off the dispatcher: the connection is the caller's again.
void leave_set(waiting_set* set, pending_connection* p) {
    unlink(set, p);
    dispatcher_cancel(&set->ctx->loop, &p->deadline);
    dispatcher_unwatch(&set->ctx->loop, p->client.sock);
}

void drop_waiting(waiting_set* set, pending_connection* p) {
    leave_set(set, p);
    close_pending(set->ctx, p);
}

void queue_for_worker(waiting_set* set, pending_connection* p) {
    leave_set(set, p);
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
read_outcome read_available(const waiting_set* set, pending_connection* p) {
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
        if (head_scan_update(&p->head, p->buf, p->data_len) > 0) return HEAD_READY;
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
            return;
    }
}

// A waiting connection became readable: queued once its head (or body) is there, closed at its end of
// stream before a whole head.
void on_readable(void* data, uint32_t) {
    auto* p = static_cast<pending_connection*>(data);
    waiting_set* set = p->ctx->waiting;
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
            return;
    }
}

// A head not whole by its deadline gets no reply; a body not whole by then goes on as far as it arrived,
// and one still waiting for room goes on with what came with its head: waiting is no excuse to hold on.
void on_deadline(void* data) {
    auto* p = static_cast<pending_connection*>(data);
    if (p->state == PENDING_ROOM) {
        unlink_awaiting_room(p->ctx->waiting, p);
        p->state = PENDING_BODY;
        queue_push(p->ctx, p);
    } else if (p->state == PENDING_BODY) {
        queue_for_worker(p->ctx->waiting, p);
    } else {
        drop_waiting(p->ctx->waiting, p);
    }
}

// Into the set: watched for its bytes until its deadline. false when it could not be watched (then it is
// closed).
bool start_waiting(waiting_set* set, pending_connection* p) {
    link_by_deadline(set, p);
    p->deadline.fire = on_deadline;
    p->deadline.data = p;
    p->deadline.slack_ms = kDeadlineSlackMs;
    if ((p->deadline_ms != 0 && dispatcher_arm(&set->ctx->loop, &p->deadline, p->deadline_ms) != 0) ||
        dispatcher_watch(&set->ctx->loop, p->client.sock, DISPATCH_READ, on_readable, p) != 0) {
        drop_waiting(set, p);
        return false;
    }
    return true;
}

// A body that has room starts to be read, by the deadline its head began with.
void start_collecting(waiting_set* set, pending_connection* p) {
    if (p->body == nullptr) {
        p->body = static_cast<char*>(malloc(static_cast<size_t>(p->body_len)));
        if (p->body == nullptr) {
            release_body_room(set->ctx, p->body_len);
            close_pending(set->ctx, p);
            return;
        }
        p->body_have = 0;
    }
    p->state = PENDING_BODY;
    // Bytes may have come while the connection was not watched: read them now, as readiness may not say
    // so before the next byte.
    if (start_waiting(set, p)) read_waiting_body(set, p);
}

// Room given back by finished requests goes to the bodies that wait longest; a large one that does not
// fit holds up the large ones after it, never the small ones.
void admit_awaiting_bodies(waiting_set* set) {
    bool large_blocked = false;
    for (pending_connection* p = set->room_first; p != nullptr;) {
        pending_connection* next = p->next;
        const bool small = small_body(p->body_len);
        if ((small || !large_blocked) && reserve_body_room(set->ctx, p->body_len)) {
            start_collecting(set, unlink_awaiting_room(set, p));
        } else if (!small) {
            large_blocked = true;
        }
        p = next;
    }
}

// A screened head handed back by its worker: its body is read here once there is room for it.
void await_body(waiting_set* set, pending_connection* p) {
    if (p->body != nullptr) {
        start_collecting(set, p);
        return;
    }
    // Counted as waiting before room is asked for: a worker that gives room back in between then sees
    // it waiting and posts room_freed, so the room cannot be missed.
    p->state = PENDING_ROOM;
    link_awaiting_room(set, p);
    p->deadline.fire = on_deadline;
    p->deadline.data = p;
    p->deadline.slack_ms = kDeadlineSlackMs;
    if (p->deadline_ms != 0 && dispatcher_arm(&set->ctx->loop, &p->deadline, p->deadline_ms) != 0) {
        close_pending(set->ctx, unlink_awaiting_room(set, p));
        return;
    }
    admit_awaiting_bodies(set);
}

// The post of a worker: the connection is this thread's again.
void take_returned(void* data) {
    auto* p = static_cast<pending_connection*>(data);
    server_context* ctx = p->ctx;
    if (dispatcher_stopped(&ctx->loop)) {
        close_pending(ctx, p);
        return;
    }
    waiting_set* set = ctx->waiting;
    if (p->state != PENDING_HEAD) {
        // Not refused for the cap: it comes from a worker in the middle of its request, and there are
        // only as many of those as workers.
        await_body(set, p);
        return;
    }
    if (!waiting_set_make_room(set)) {
        close_pending(ctx, p);
        return;
    }
    p->deadline_ms = request_deadline(ctx);
    // A head that came whole with the worker's last read goes straight on.
    if (head_scan_update(&p->head, p->buf, p->data_len) > 0) {
        queue_push(ctx, p);
        return;
    }
    start_waiting(set, p);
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

// Gives the worker's socket to the connection thread with the given bytes; false when no memory was left.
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
    // The scan covers the bytes handed over: the worker's buffer and its raw copy both begin with the head.
    p->head = conn->head;
    p->state = state;
    p->kept = state == PENDING_HEAD ? 1 : 0;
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
    p->caller_verdict = conn->caller_verdict;
    conn->client.sock = -1;
    p->ctx = conn->ctx;
    p->returned.run = take_returned;
    p->returned.data = p;
    dispatcher_post(&p->ctx->loop, &p->returned);
    return true;
}

}  // namespace

void close_pending(server_context* ctx, pending_connection* p) {
    ctx->counters.connections_open.fetch_sub(1, std::memory_order_relaxed);
    close_socket_gracefully(p->client.sock);
    free_pending(ctx, p);
}

void waiting_set_open(waiting_set* set, server_context* ctx) {
    set->ctx = ctx;
    set->cap = waiting_connections_cap();
    set->buf_size = std::max(0, option_int(ctx, OPT_MAX_REQUEST_SIZE));
    ctx->waiting = set;
}

void waiting_set_close(waiting_set* set) {
    while (set->first != nullptr) drop_waiting(set, set->first);
    while (set->room_first != nullptr) close_pending(set->ctx, unlink_awaiting_room(set, set->room_first));
}

bool waiting_set_has_room(const waiting_set* set) {
    return set->count + set->room_count + set->ctx->queued.load() < set->cap;
}

bool waiting_set_make_room(waiting_set* set) {
    while (!waiting_set_has_room(set)) {
        if (set->first != nullptr) {
            drop_waiting(set, set->first);
        } else if (set->room_first != nullptr) {
            close_pending(set->ctx, unlink_awaiting_room(set, set->room_first));
        } else {
            return false;
        }
    }
    return true;
}

bool waiting_set_close_oldest_idle(waiting_set* set) {
    // In deadline order, and a kept connection's deadline was set when it came back: the first found has
    // waited longest.
    for (pending_connection* p = set->first; p != nullptr; p = p->next) {
        if (p->kept != 0 && p->state == PENDING_HEAD && p->data_len == 0) {
            drop_waiting(set, p);
            return true;
        }
    }
    return false;
}

void admit_connection(waiting_set* set, pending_connection* p) {
    p->ctx = set->ctx;
    // A client that sent its request with its connection needs no trip through the set.
    if (!p->client.is_tls && set->buf_size > 0) {
        switch (read_available(set, p)) {
            case HEAD_READY:
                queue_push(set->ctx, p);
                return;
            case CONNECTION_GONE:
                close_pending(set->ctx, p);
                return;
            case HEAD_AWAITED:
                break;
        }
    }
    start_waiting(set, p);
}

void bodies_room_freed(void* data) {
    auto* ctx = static_cast<server_context*>(data);
    if (!dispatcher_stopped(&ctx->loop)) admit_awaiting_bodies(ctx->waiting);
}

bool return_connection(client_connection* conn) {
    return hand_back(conn, conn->buf, conn->data_len, PENDING_HEAD);
}

bool return_for_body(client_connection* conn) {
    // The head as it came, before parsing cut it up: the worker that takes the request on parses it again.
    const request_details& request = conn->request;
    if (request.raw_request == nullptr) return false;
    return hand_back(conn, request.raw_request, request.data_length, PENDING_BODY);
}
