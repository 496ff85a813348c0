// The loop's request loop. The decision of where a request is served is made here, once, from its parsed
// head: the pool takes TLS connections (their writes are not queued), proxy ports, requests with a body
// or of another method than GET and HEAD, CGI and SSI files, directories that may be listed or have such
// an index file, and whatever the handler says may wait; the loop serves the rest, its writes queued by
// reply_output. A request given to the pool goes with its head's bytes as they came, and the pool thread
// reads it again.
#include "engine/loop_serving.h"

#include <cstring>

#include "engine/connection_io.h"
#include "engine/dispatcher.h"
#include "engine/file_serving.h"
#include "engine/options.h"
#include "engine/path_mapping.h"
#include "engine/reply_output.h"
#include "engine/request_loop.h"
#include "engine/server.h"
#include "engine/waiting_set.h"

namespace {

// How late the deadline of a reply waiting for room may be served (as a waiting head's may).
constexpr int32_t kSendDeadlineSlackMs = 50;

// Connections whose requests are the pool's whatever they ask.
bool served_by_pool(const client_connection* conn) {
    return conn->client.is_tls != 0 || conn->client.is_proxy != 0;
}

bool runs_program_or_includes(const server_context* ctx, const char* path, size_t len) {
    return match_suffix_list(option_value(ctx, OPT_CGI_EXTENSIONS), path, len) ||
           match_suffix_list(option_value(ctx, OPT_SSI_EXTENSIONS), path, len);
}

// A directory's reply may be its listing or an index file that is a CGI or SSI file.
bool directory_reply_may_wait(const server_context* ctx) {
    if (directory_listing_on(ctx)) return true;
    text_span item;
    for (const char* list = option_value(ctx, OPT_INDEX_FILES);
         (list = next_list_item(list, &item, nullptr)) != nullptr;) {
        const char* cgi = option_value(ctx, OPT_CGI_EXTENSIONS);
        const char* ssi = option_value(ctx, OPT_SSI_EXTENSIONS);
        if (match_suffix_list(cgi, item.ptr, item.len) || match_suffix_list(ssi, item.ptr, item.len))
            return true;
    }
    return false;
}

// Whether the parsed request (its URI prepared) may wait, and so is the pool's.
bool request_may_wait(const client_connection* conn) {
    const request_details& request = conn->request;
    if (strcmp(request.request_method, "GET") != 0 && strcmp(request.request_method, "HEAD") != 0)
        return true;
    if (conn->content_len > 0) return true;
    const server_context* ctx = conn->ctx;
    char path[PATH_BUFFER_SIZE];
    if (map_uri_to_path(conn, request.uri, path, sizeof(path))) {
        const size_t len = strlen(path);
        if (runs_program_or_includes(ctx, path, len)) return true;
        if (len > 0 && path[len - 1] == '/' && directory_reply_may_wait(ctx)) return true;
    }
    if (ctx->request_handler == nullptr) return false;
    return ctx->request_may_wait == nullptr || ctx->request_may_wait(&request) != 0;
}

enum answer { ANSWERED, FOR_THE_POOL };

// The request at the start of the buffer, answered here unless it may wait: then its head's bytes are back
// in the buffer as they came (the head's scan still holds for them), for the pool.
answer answer_here(client_connection* conn) {
    switch (read_request(conn)) {
        case REQUEST_UNREADABLE:
            // Nothing to answer: the connection ends (finish_request sees the failure).
            conn->send_failed = 1;
            return ANSWERED;
        case REQUEST_ANSWERED:
            return ANSWERED;
        case REQUEST_PARSED:
            break;
    }
    if (!prepare_uri(conn)) return ANSWERED;
    if (request_may_wait(conn)) {
        const request_details& request = conn->request;
        memcpy(conn->buf, request.raw_request, static_cast<size_t>(request.data_length));
        conn->data_len = request.data_length;
        return FOR_THE_POOL;
    }
    // A request with a body to collect is the pool's (request_may_wait); one that got here all the same
    // ends its connection rather than have its body read as the next request.
    if (!dispatch_request(conn)) conn->send_failed = 1;
    return ANSWERED;
}

void on_room(void* data, uint32_t ready);
void on_send_deadline(void* data);

// The loop lets go of the connection for the pool: no handler or deadline of its loop may touch it there.
void hand_to_pool(client_connection* conn) {
    dispatcher_cancel(&conn->home->loop, &conn->deadline);
    dispatcher_unwatch(&conn->home->loop, conn->stream.fd);
    queue_push(conn->ctx, conn);
}

// Off the list of replies waiting for room, unwatched, its deadline cancelled: the loop's again.
void unpark(client_connection* conn) {
    sending_unlink(conn->home->waiting, conn);
    dispatcher_cancel(&conn->home->loop, &conn->deadline);
    dispatcher_unwatch(&conn->home->loop, conn->stream.fd);
}

// A reply waiting for room: the client has the request time-out to take some of it, each time anew.
void arm_send_deadline(client_connection* conn) {
    const int seconds = option_int(conn->ctx, OPT_REQUEST_TIMEOUT);
    if (seconds <= 0) return;
    dispatcher* loop = &conn->home->loop;
    if (dispatcher_arm(loop, &conn->deadline, dispatcher_now(loop) + int64_t{seconds} * 1000) != 0)
        dispatcher_cancel(loop, &conn->deadline);
}

void park_for_room(client_connection* conn) {
    conn->state = PENDING_SEND;
    sending_link(conn->home->waiting, conn);
    conn->deadline.fire = on_send_deadline;
    conn->deadline.data = conn;
    conn->deadline.slack_ms = kSendDeadlineSlackMs;
    arm_send_deadline(conn);
    if (dispatcher_watch(&conn->home->loop, conn->stream.fd, DISPATCH_WRITE, on_room, conn) != 0) {
        sending_unlink(conn->home->waiting, conn);
        close_taken(conn);
    }
}

// The request is done once its reply has left (or failed): its access line counts what left of it, and
// the connection is kept or closed. true when kept.
bool finish_on_loop(client_connection* conn) {
    if (conn->send_failed != 0) {
        const int64_t unsent = reply_output_unsent(conn);
        conn->num_bytes_sent -= unsent < conn->num_bytes_sent ? unsent : conn->num_bytes_sent;
    }
    reply_output_clear(conn);
    conn->state = PENDING_HEAD;
    if (!finish_request(conn)) {
        close_taken(conn);
        return false;
    }
    conn->kept = 1;
    return true;
}

// The answered request's reply sent as far as the socket takes it: false when the rest waits for room.
bool reply_sent(client_connection* conn) {
    switch (reply_output_flush(conn)) {
        case FLUSH_DONE:
        case FLUSH_FAILED:
            return true;
        case FLUSH_WAIT:
            break;
    }
    park_for_room(conn);
    return false;
}

void on_room(void* data, uint32_t) {
    auto* conn = static_cast<client_connection*>(data);
    switch (reply_output_flush(conn)) {
        case FLUSH_WAIT:
            arm_send_deadline(conn);
            return;
        case FLUSH_FAILED:
        case FLUSH_DONE:
            break;
    }
    unpark(conn);
    if (finish_on_loop(conn)) serve_on_loop(conn);
}

// The client took nothing of the reply for the whole time-out: it is given up, as a pool thread's send
// would be.
void on_send_deadline(void* data) {
    auto* conn = static_cast<client_connection*>(data);
    conn->send_failed = 1;
    unpark(conn);
    finish_on_loop(conn);
}

}  // namespace

void finish_reply_on_loop(client_connection* conn) {
    if (reply_sent(conn) && finish_on_loop(conn)) serve_on_loop(conn);
}

void serve_on_loop(client_connection* conn) {
    waiting_set* set = conn->home->waiting;
    // Bounded by the buffer: each turn takes one request's bytes out of it, and bytes come in only while
    // the connection waits in the set.
    for (;;) {
        if (!head_ready(set, conn)) {
            wait_for_next_head(set, conn);
            return;
        }
        if (served_by_pool(conn)) {
            hand_to_pool(conn);
            return;
        }
        reset_request_state(conn);
        conn->request_len = head_scan_verdict(&conn->head);
        conn->raw_copy = conn->home->raw_copy;
        conn->queue_writes = WRITES_QUEUED;
        const answer answer = answer_here(conn);
        conn->queue_writes = WRITES_WAIT;
        conn->raw_copy = nullptr;
        conn->request.raw_request = nullptr;
        // The last touch of the record here: a worker may take it at once.
        if (answer == FOR_THE_POOL) {
            hand_to_pool(conn);
            return;
        }
        if (!reply_sent(conn)) return;
        if (!finish_on_loop(conn)) return;
    }
}
