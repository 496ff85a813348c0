// A loop's waiting set on its dispatcher. Each waiting connection is watched for input (level-triggered:
// only its loop reads it, and reads until the socket is empty) and read without blocking as its bytes
// come; its deadline is a timer of the dispatcher. Once its head is complete (or fills the buffer, which
// is answered with 413) it leaves the list and its loop serves it (loop_serving.cpp), still watched, so
// that a kept connection goes back to wait without a change to its watch; once a body is complete it is
// unwatched, its timer cancelled, and it goes to the queue. A worker that let a head through posts its
// connection back when the body is still to come; a kept-alive one comes back the same way. Bodies for which
// there is no room yet wait unread, first come first served (a small body passes larger ones), their deadline
// running. The lists are linked under the process's waiting lock, since the cap may close a connection of any
// loop (waiting_cap.cpp).
#include "engine/waiting_set.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "engine/connection_io.h"
#include "engine/loop_serving.h"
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
// began, so the place is found from the end in a step or a few. Under the waiting lock.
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
    set->ctx->waiting_count.fetch_add(1);
}

// Puts p at the end of the doubly linked list that first and last hold.
void append_to(client_connection*& first, client_connection*& last, client_connection* p) {
    p->prev = last;
    p->next = nullptr;
    if (last != nullptr) {
        last->next = p;
    } else {
        first = p;
    }
    last = p;
}

void link_awaiting_room(waiting_set* set, client_connection* p) {
    append_to(set->room_first, set->room_last, p);
    ++set->room_count;
    set->ctx->waiting_count.fetch_add(1);
    set->ctx->bodies_awaiting_room.fetch_add(1);
}

// Out of the set and off the dispatcher: the connection is the caller's again. false when the cap took
// it meanwhile (its loop closes it when the posted task comes).
bool leave_set(waiting_set* set, client_connection* p) {
    {
        std::lock_guard<std::mutex> guard(set->lock);
        if (p->shed.load() != 0) return false;
        waiting_unlink(set, p);
    }
    dispatcher_cancel(&set->home->loop, &p->deadline);
    dispatcher_unwatch(&set->home->loop, p->stream.fd);
    return true;
}

// Off the list of bodies waiting for room, its deadline no longer watched: the connection is the
// caller's again, unless the cap took it meanwhile (false).
bool leave_room_list(waiting_set* set, client_connection* p) {
    {
        std::lock_guard<std::mutex> guard(set->lock);
        if (p->shed.load() != 0) return false;
        waiting_unlink_awaiting_room(set, p);
    }
    dispatcher_cancel(&set->home->loop, &p->deadline);
    return true;
}

void drop_waiting(waiting_set* set, client_connection* p) {
    if (leave_set(set, p)) close_connection(p);
}

void queue_for_worker(waiting_set* set, client_connection* p) {
    if (leave_set(set, p)) queue_push(set->ctx, p);
}

// Out of the set's list, but still watched and its deadline armed: a request answered here goes back to
// waiting without a change to either (serve_on_loop lets go of both when the connection leaves the loop).
void serve_from_set(waiting_set* set, client_connection* p) {
    {
        std::lock_guard<std::mutex> guard(set->lock);
        if (p->shed.load() != 0) return;
        waiting_unlink(set, p);
    }
    serve_on_loop(p);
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
        p->idle.store(0, std::memory_order_relaxed);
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
    if (p->shed.load() != 0) return;
    waiting_set* set = p->home->waiting;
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
            serve_from_set(set, p);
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
    waiting_set* set = p->home->waiting;
    if (p->state == PENDING_ROOM) {
        if (!leave_room_list(set, p)) return;
        p->state = PENDING_BODY;
        queue_push(p->ctx, p);
    } else if (p->state == PENDING_BODY) {
        queue_for_worker(set, p);
    } else {
        drop_waiting(set, p);
    }
}

// Into the set: watched for its bytes until its deadline. false when it could not be watched (then it is
// closed).
bool start_waiting(waiting_set* set, client_connection* p) {
    p->idle.store(p->kept != 0 && p->state == PENDING_HEAD && p->data_len == 0 ? 1 : 0);
    {
        std::lock_guard<std::mutex> guard(set->lock);
        link_by_deadline(set, p);
    }
    p->deadline.fire = on_deadline;
    p->deadline.data = p;
    p->deadline.slack_ms = kDeadlineSlackMs;
    if ((p->deadline_ms != 0 && dispatcher_arm(&set->home->loop, &p->deadline, p->deadline_ms) != 0) ||
        dispatcher_watch(&set->home->loop, p->stream.fd, DISPATCH_READ, on_readable, p) != 0) {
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
// fit holds up the large ones after it, never the small ones. Those given room are taken off the list
// under the lock and collected after it.
void admit_awaiting_bodies(waiting_set* set) {
    client_connection* admitted = nullptr;
    client_connection** tail = &admitted;
    {
        std::lock_guard<std::mutex> guard(set->lock);
        bool large_blocked = false;
        for (client_connection* p = set->room_first; p != nullptr;) {
            client_connection* next = p->next;
            const bool small = small_body(p->body_len);
            if ((small || !large_blocked) && reserve_body_room(set->ctx, p->body_len)) {
                waiting_unlink_awaiting_room(set, p);
                *tail = p;
                tail = &p->next;
            } else if (!small) {
                large_blocked = true;
            }
            p = next;
        }
    }
    while (admitted != nullptr) {
        client_connection* p = admitted;
        admitted = p->next;
        p->next = nullptr;
        dispatcher_cancel(&set->home->loop, &p->deadline);
        start_collecting(set, p);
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
    {
        std::lock_guard<std::mutex> guard(set->lock);
        link_awaiting_room(set, p);
    }
    p->deadline.fire = on_deadline;
    p->deadline.data = p;
    p->deadline.slack_ms = kDeadlineSlackMs;
    if (p->deadline_ms != 0 && dispatcher_arm(&set->home->loop, &p->deadline, p->deadline_ms) != 0) {
        if (leave_room_list(set, p)) close_connection(p);
        return;
    }
    admit_awaiting_bodies(set);
}

// The post of a worker: the connection is its loop's again.
void take_returned(void* data) {
    auto* p = static_cast<client_connection*>(data);
    if (dispatcher_stopped(&p->home->loop)) {
        close_connection(p);
        return;
    }
    waiting_set* set = p->home->waiting;
    if (p->state == PENDING_SEND) {
        finish_reply_on_loop(p);
        return;
    }
    if (p->state != PENDING_HEAD) {
        // Not refused for the cap: it comes from a worker in the middle of its request, and there are
        // only as many of those as workers.
        await_body(set, p);
        return;
    }
    // A next head that came with the worker's last read is served at once.
    serve_on_loop(p);
}

// Gives the worker's connection to its loop, its bytes so far in its buffer.
void hand_back(client_connection* conn, int32_t state) {
    conn->state = state;
    conn->kept = state == PENDING_HEAD ? 1 : 0;
    conn->returned.run = take_returned;
    conn->returned.data = conn;
    dispatcher_post(&conn->home->loop, &conn->returned);
}

// Takes p off the doubly linked list that first and last hold.
void unlink_from(client_connection*& first, client_connection*& last, client_connection* p) {
    if (p->prev != nullptr) {
        p->prev->next = p->next;
    } else {
        first = p->next;
    }
    if (p->next != nullptr) {
        p->next->prev = p->prev;
    } else {
        last = p->prev;
    }
    p->prev = p->next = nullptr;
}

}  // namespace

void waiting_unlink(waiting_set* set, client_connection* p) {
    unlink_from(set->first, set->last, p);
    --set->count;
    set->ctx->waiting_count.fetch_sub(1);
}

void waiting_unlink_awaiting_room(waiting_set* set, client_connection* p) {
    unlink_from(set->room_first, set->room_last, p);
    --set->room_count;
    set->ctx->waiting_count.fetch_sub(1);
    set->ctx->bodies_awaiting_room.fetch_sub(1);
}

void waiting_set_open(waiting_set* set, connection_loop* home) {
    set->ctx = home->ctx;
    set->home = home;
    set->buf_size = request_buffer_size(home->ctx);
    home->waiting = set;
}

void waiting_set_close(waiting_set* set) {
    while (set->sending_first != nullptr) {
        client_connection* p = set->sending_first;
        sending_unlink(set, p);
        close_taken(p);
    }
    for (;;) {
        client_connection* p;
        {
            std::lock_guard<std::mutex> guard(set->lock);
            p = set->first != nullptr ? set->first : set->room_first;
            if (p == nullptr) return;
            if (p == set->first) {
                waiting_unlink(set, p);
            } else {
                waiting_unlink_awaiting_room(set, p);
            }
        }
        close_taken(p);
    }
}

void sending_link(waiting_set* set, client_connection* p) {
    append_to(set->sending_first, set->sending_last, p);
}

void sending_unlink(waiting_set* set, client_connection* p) {
    unlink_from(set->sending_first, set->sending_last, p);
}

bool head_ready(const waiting_set* set, client_connection* p) {
    return head_scan_update(&p->head, p->buf, p->data_len) > 0 ||
           (set->buf_size > 0 && p->data_len >= set->buf_size);
}

void wait_for_next_head(waiting_set* set, client_connection* p) {
    if (!waiting_set_make_room(set)) {
        close_taken(p);
        return;
    }
    if (p->data_len == 0) {
        free(p->buf);
        p->buf = nullptr;
        p->buf_size = 0;
        head_scan_reset(&p->head);
    }
    p->state = PENDING_HEAD;
    p->deadline_ms = request_deadline(set->ctx);
    // Bytes a TLS stream already holds are not announced by readiness: they are read now.
    if (start_waiting(set, p) && stream_pending(&p->stream)) on_readable(p, 0);
}

void close_taken(client_connection* p) {
    dispatcher_cancel(&p->home->loop, &p->deadline);
    dispatcher_unwatch(&p->home->loop, p->stream.fd);
    close_connection(p);
}

void admit_connection(waiting_set* set, client_connection* p) {
    p->ctx = set->ctx;
    p->home = set->home;
    // A client that sent its request with its connection needs no trip through the set: it is served at
    // once.
    if (!awaits_handshake(p) && set->buf_size > 0) {
        switch (read_available(set, p)) {
            case HEAD_READY:
                serve_on_loop(p);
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
    auto* home = static_cast<connection_loop*>(data);
    if (!dispatcher_stopped(&home->loop)) admit_awaiting_bodies(home->waiting);
}

void return_replying(client_connection* conn) {
    hand_back(conn, PENDING_SEND);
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
