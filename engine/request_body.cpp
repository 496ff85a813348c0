// Request bodies away from the workers. A POST whose head passed its screening and whose body has not
// wholly arrived goes back to its loop (waiting_set.cpp), which reads the body as it comes
// and queues the connection again once it is whole; the worker then finds it here. The room all bodies
// hold is one atomic count, so a flood of bodies that never end cannot take memory without bound.
#include "engine/request_body.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "engine/connection_io.h"
#include "engine/error_log.h"

namespace {

bool collects_body(const client_connection* conn) {
    // A proxied connection is served by its worker throughout: its bodies are read there. Only a POST
    // body is read by the handler.
    return conn->client.is_proxy == 0 && conn->request.request_method != nullptr &&
           strcmp(conn->request.request_method, "POST") == 0 && conn->content_len > 0;
}

// The most room all bodies may hold once one of this size has taken its own.
int64_t body_room_reach(int64_t bytes) {
    return small_body(bytes) ? int64_t{BODY_BYTES_MAX} : int64_t{BODY_BYTES_MAX} - SMALL_BODIES_ROOM;
}

}  // namespace

int64_t body_bytes_with_head(const client_connection* conn) {
    if (conn->content_len <= 0) return 0;
    return std::clamp<int64_t>(conn->data_len - conn->request_len, 0, conn->content_len);
}

bool reserve_body_room(server_context* ctx, int64_t bytes) {
    const int64_t reach = body_room_reach(bytes);
    int64_t held = ctx->body_bytes.load();
    do {
        if (bytes > reach - held) return false;
    } while (!ctx->body_bytes.compare_exchange_weak(held, held + bytes));
    return true;
}

void release_body_room(server_context* ctx, int64_t bytes) {
    if (bytes <= 0) return;
    ctx->body_bytes.fetch_sub(bytes);
    // Any loop may hold bodies that wait: each looks at its own.
    if (ctx->bodies_awaiting_room.load() > 0) {
        for (int32_t i = 0; i < ctx->loop_count; ++i)
            dispatcher_post(&ctx->loops[i].loop, &ctx->loops[i].room_freed);
    }
}

body_step prepare_request_body(client_connection* conn) {
    if (!collects_body(conn)) return BODY_READY;
    conn->body_collected = 1;
    const int64_t rest = conn->content_len - body_bytes_with_head(conn);
    if (rest <= 0) return BODY_READY;
    if (rest > body_room_reach(rest)) {
        reply_error(conn, 413, "Request Too Large", "%s", "");
        return BODY_REFUSED;
    }
    // Bodies that already wait for room are first in line, except for a small one, which has room of its
    // own that larger ones cannot take.
    if ((!small_body(rest) && conn->ctx->bodies_awaiting_room.load() > 0) ||
        !reserve_body_room(conn->ctx, rest)) {
        conn->body_len = rest;
        return BODY_TO_COLLECT;
    }
    conn->body = static_cast<char*>(malloc(static_cast<size_t>(rest)));
    if (conn->body == nullptr) {
        release_body_room(conn->ctx, rest);
        reply_error(conn, 500, "Internal Server Error", "%s", "");
        return BODY_REFUSED;
    }
    conn->body_len = rest;
    conn->body_have = 0;
    // Most bodies have arrived by now: what is there is read at once, without a trip through the set.
    while (conn->body_have < conn->body_len) {
        const int64_t n = stream_receive(&conn->stream, conn->body + conn->body_have,
                                         static_cast<size_t>(conn->body_len - conn->body_have));
        if (n == STREAM_WAIT) return BODY_TO_COLLECT;
        // The client's end, or a failure: the body is used as far as it arrived.
        if (n <= 0) break;
        conn->body_have += n;
    }
    return BODY_READY;
}

int64_t take_body_bytes(client_connection* conn, char* out, int64_t wanted) {
    wanted = std::min(wanted, conn->content_len - conn->consumed_content);
    int64_t delivered = 0;
    const int64_t with_head = body_bytes_with_head(conn);
    if (wanted > 0 && conn->consumed_content < with_head) {
        const int64_t take = std::min(wanted, with_head - conn->consumed_content);
        memcpy(out, conn->buf + conn->request_len + conn->consumed_content, static_cast<size_t>(take));
        delivered += take;
    }
    if (conn->body != nullptr && delivered < wanted) {
        const int64_t at = conn->consumed_content + delivered - with_head;
        const int64_t take = std::clamp<int64_t>(conn->body_have - at, 0, wanted - delivered);
        memcpy(out + delivered, conn->body + at, static_cast<size_t>(take));
        delivered += take;
    }
    while (!conn->body_collected && delivered < wanted) {
        // One deadline for the whole request: a client sending a byte now and then gains nothing.
        const int64_t n = receive_before(conn, out + delivered, wanted - delivered, conn->deadline_ms);
        if (n <= 0) break;
        delivered += n;
    }
    conn->consumed_content += delivered;
    return delivered;
}

void release_request_body(client_connection* conn) {
    // A body buffer always holds its body_len bytes of room, and only a body buffer does.
    if (conn->body != nullptr) {
        free(conn->body);
        conn->body = nullptr;
        release_body_room(conn->ctx, conn->body_len);
    }
    conn->body_len = 0;
    conn->body_have = 0;
    conn->head_screened = 0;
    conn->body_collected = 0;
}
