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

// A connection of a TLS port whose handshake is still to come (on a worker): its bytes mean nothing yet.
bool awaits_handshake(const client_connection* p) {
    return p->client.is_tls != 0 && p->stream.tls == nullptr;
}

// A first read that is not a whole head grows the buffer from this size up to max_request_size.
constexpr int32_t kFirstBuffer = 2048;
// How late a waiting connection's deadline may be served, so that the deadlines of connections that
// came close together end in one pass of the loop.
constexpr int32_t kDeadlineSlackMs = 50;

// In deadline order. A new head's deadline is the latest of all, and a body's was set when its head
// began, so the place is found from the end in a step or a few.
void link_by_deadline(waiting_set* set, client_connection* p) {
    client_connection* before = set->last;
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

void unlink(waiting_set* set, client_connection* p) {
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

void link_awaiting_room(waiting_set* set, client_connection* p) {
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
client_connection* unlink_awaiting_room(waiting_set* set, client_connection* p) {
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
void leave_set(waiting_set* set, client_connection* p) {
    unlink(set, p);
    dispatcher_cancel(&set->ctx->loop, &p->deadline);
    dispatcher_unwatch(&set->ctx->loop, p->stream.fd);
}

void drop_waiting(waiting_set* set, client_connection* p) {
    leave_set(set, p);
    close_connection(p);
}

void queue_for_worker(waiting_set* set, client_connection* p) {
    leave_set(set, p);
    queue_push(set->ctx, p);
}

enum read_outcome { HEAD_READY, HEAD_AWAITED, CONNECTION_GONE };
enum body_outcome { BODY_WHOLE, BODY_AWAITED, BODY_FAILED };

// Reads what has arrived of a body without waiting: BODY_WHOLE once it is whole or the client has ended
// its side (the body is used as far as it arrived), BODY_AWAITED while more is to come, BODY_FAILED on
// an error of the connection.
body_outcome read_body_available(client_connection* p) {
    while (p->body_have < p->body_len) {
        const int64_t n = stream_receive(&p->stream, p->body + p->body_have,
                                         static_cast<size_t>(p->body_len - p->body_have));
        if (n == STREAM_WAIT) return BODY_AWAITED;
        if (n == STREAM_FAILED) return BODY_FAILED;
        if (n == STREAM_END) return BODY_WHOLE;
        p->body_have += n;
    }
    return BODY_WHOLE;
}

// Reads what the connection has without waiting: HEAD_READY once its head is complete or fills the
// buffer (the worker answers that with 413), HEAD_AWAITED while more is to come, CONNECTION_GONE at its
// end of stream or on an error.
read_outcome read_available(const waiting_set* set, client_connection* p) {
    for (;;) {
        if (p->data_len == p->buf_size) {
            if (p->buf_size >= set->buf_size) return HEAD_READY;
            const int32_t cap = std::min(set->buf_size, p->buf_size == 0 ? kFirstBuffer : p->buf_size * 2);
            char* grown = static_cast<char*>(realloc(p->buf, static_cast<size_t>(cap)));
            if (grown == nullptr) return CONNECTION_GONE;
            p->buf = grown;
            p->buf_size = cap;
        }
        const int64_t n =
            stream_receive(&p->stream, p->buf + p->data_len, static_cast<size_t>(p->buf_size - p->data_len));
        if (n == STREAM_WAIT) return HEAD_AWAITED;
        // Gone before a whole head: nothing to answer.
        if (n <= 0) return CONNECTION_GONE;
        p->data_len += static_cast<int32_t>(n);
        // A control byte is only final once the client stops sending: a later complete head still wins.
        if (head_scan_update(&p->head, p->buf, p->data_len) > 0) return HEAD_READY;
    }
}

// A connection whose body is being collected became readable: queued once the body is whole.
void read_waiting_body(waiting_set* set, client_connection* p) {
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
    auto* p = static_cast<client_connection*>(data);
    waiting_set* set = p->ctx->waiting;
    if (p->state == PENDING_BODY) {
        read_waiting_body(set, p);
        return;
    }
    // TLS bytes mean nothing before the handshake, which the worker does: readable is enough.
    if (awaits_handshake(p) || set->buf_size == 0) {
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
    auto* p = static_cast<client_connection*>(data);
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
bool start_waiting(waiting_set* set, client_connection* p) {
    link_by_deadline(set, p);
    p->deadline.fire = on_deadline;
    p->deadline.data = p;
    p->deadline.slack_ms = kDeadlineSlackMs;
    if ((p->deadline_ms != 0 && dispatcher_arm(&set->ctx->loop, &p->deadline, p->deadline_ms) != 0) ||
        dispatcher_watch(&set->ctx->loop, p->stream.fd, DISPATCH_READ, on_readable, p) != 0) {
        drop_waiting(set, p);
        return false;
    }
    return true;
}

// A body that has room starts to be read, by the deadline its head began with.
void start_collecting(waiting_set* set, client_connection* p) {
    if (p->body == nullptr) {
        p->body = static_cast<char*>(malloc(static_cast<size_t>(p->body_len)));
        if (p->body == nullptr) {
            release_body_room(set->ctx, p->body_len);
            close_connection(p);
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
    for (client_connection* p = set->room_first; p != nullptr;) {
        client_connection* next = p->next;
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
void await_body(waiting_set* set, client_connection* p) {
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
        close_connection(unlink_awaiting_room(set, p));
        return;
    }
    admit_awaiting_bodies(set);
}

// The post of a worker: the connection is this thread's again.
void take_returned(void* data) {
    auto* p = static_cast<client_connection*>(data);
    server_context* ctx = p->ctx;
    if (dispatcher_stopped(&ctx->loop)) {
        close_connection(p);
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
        close_connection(p);
        return;
    }
    p->deadline_ms = request_deadline(ctx);
    // A head that came whole with the worker's last read goes straight on.
    if (head_scan_update(&p->head, p->buf, p->data_len) > 0) {
        queue_push(ctx, p);
        return;
    }
    // Bytes a TLS stream already holds are not announced by readiness: they are read now.
    if (start_waiting(set, p) && stream_pending(&p->stream)) on_readable(p, 0);
}

// Gives the worker's connection to the connection thread, its bytes so far in its buffer. An idle
// connection keeps no buffer while it waits: most kept connections wait long, and most of them empty.
void hand_back(client_connection* conn, int32_t state) {
    if (conn->data_len == 0) {
        free(conn->buf);
        conn->buf = nullptr;
        conn->buf_size = 0;
        head_scan_reset(&conn->head);
    }
    conn->state = state;
    conn->kept = state == PENDING_HEAD ? 1 : 0;
    conn->returned.run = take_returned;
    conn->returned.data = conn;
    dispatcher_post(&conn->ctx->loop, &conn->returned);
}

}  // namespace

void waiting_set_open(waiting_set* set, server_context* ctx) {
    set->ctx = ctx;
    set->cap = waiting_connections_cap();
    set->buf_size = std::max(0, option_int(ctx, OPT_MAX_REQUEST_SIZE));
    ctx->waiting = set;
}

void waiting_set_close(waiting_set* set) {
    while (set->first != nullptr) drop_waiting(set, set->first);
    while (set->room_first != nullptr) close_connection(unlink_awaiting_room(set, set->room_first));
}

bool waiting_set_has_room(const waiting_set* set) {
    return set->count + set->room_count + set->ctx->queued.load() < set->cap;
}

bool waiting_set_make_room(waiting_set* set) {
    while (!waiting_set_has_room(set)) {
        if (set->first != nullptr) {
            drop_waiting(set, set->first);
        } else if (set->room_first != nullptr) {
            close_connection(unlink_awaiting_room(set, set->room_first));
        } else {
            return false;
        }
    }
    return true;
}

bool waiting_set_close_oldest_idle(waiting_set* set) {
    // In deadline order, and a kept connection's deadline was set when it came back: the first found has
    // waited longest.
    for (client_connection* p = set->first; p != nullptr; p = p->next) {
        if (p->kept != 0 && p->state == PENDING_HEAD && p->data_len == 0) {
            drop_waiting(set, p);
            return true;
        }
    }
    return false;
}

void admit_connection(waiting_set* set, client_connection* p) {
    p->ctx = set->ctx;
    // A client that sent its request with its connection needs no trip through the set.
    if (!awaits_handshake(p) && set->buf_size > 0) {
        switch (read_available(set, p)) {
            case HEAD_READY:
                queue_push(set->ctx, p);
                return;
            case CONNECTION_GONE:
                close_connection(p);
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
    hand_back(conn, PENDING_HEAD);
    return true;
}

bool return_for_body(client_connection* conn) {
    // The head as it came, before parsing cut it up: the worker that takes the request on parses it again.
    const request_details& request = conn->request;
    if (request.raw_request == nullptr || request.data_length > conn->buf_size) return false;
    memcpy(conn->buf, request.raw_request, static_cast<size_t>(request.data_length));
    conn->data_len = request.data_length;
    conn->request.raw_request = nullptr;
    hand_back(conn, PENDING_BODY);
    return true;
}
