// The steps of a request, shared by its loop and the pool, and the pool's request loop: per request
// the state is reset, the head read and parsed, the request answered (handler first, then the engine's
// own file handling) and the access line written. The connection record and its buffer belong to the
// thread serving it; nothing here takes a lock.
#include "engine/request_loop.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "engine/connection_io.h"
#include "engine/error_log.h"
#include "engine/extras.h"
#include "engine/file_serving.h"
#include "engine/options.h"
#include "engine/path_mapping.h"
#include "engine/reply_output.h"
#include "engine/request_body.h"
#include "engine/request_parse.h"

void reset_request_state(client_connection* conn) {
    request_details& request = conn->request;
    free(request.remote_user);
    request.remote_user = nullptr;
    request.request_method = nullptr;
    request.uri = nullptr;
    request.http_version = nullptr;
    request.query_string = nullptr;
    request.num_headers = 0;
    request.content_length = -1;
    request.status_code = -1;
    conn->consumed_content = 0;
    conn->num_bytes_sent = 0;
    conn->content_len = -1;
    conn->request_len = 0;
    conn->send_failed = 0;
    conn->ends_connection = 0;
    conn->log_on_finish = 0;
}

namespace {

// Into the copy buffer that its loop or its worker lends it, made once for the thread: parsing cuts the
// head up in place, and the handler and a hand-back (for the body, or to the pool) need the bytes as
// they came.
void copy_raw_request(client_connection* conn) {
    request_details& request = conn->request;
    request.raw_request = conn->raw_copy;
    memcpy(request.raw_request, conn->buf, static_cast<size_t>(conn->data_len));
    request.raw_request[conn->data_len] = '\0';
    request.data_length = conn->data_len;
    request.head_length = conn->request_len;
}

// The bytes in the buffer after this request's head and the body bytes that came with it are the start
// of the next request (a client may send requests without waiting for replies): they move to the front
// of the buffer, where the scan for the next head begins.
void keep_next_request_bytes(client_connection* conn) {
    const int64_t used = int64_t{conn->request_len} + body_bytes_with_head(conn);
    const int32_t rest = used < conn->data_len ? conn->data_len - static_cast<int32_t>(used) : 0;
    if (rest > 0) memmove(conn->buf, conn->buf + used, static_cast<size_t>(rest));
    conn->data_len = rest;
    head_scan_reset(&conn->head);
}

}  // namespace

bool prepare_uri(client_connection* conn) {
    request_details& request = conn->request;
    char* question = strchr(request.uri, '?');
    if (question != nullptr) {
        *question = '\0';
        request.query_string = question + 1;
    }
    const size_t encoded_len = strlen(request.uri);
    const int decoded_len = url_decode(request.uri, encoded_len, request.uri, encoded_len + 1, false);
    if (decoded_len < 0 || strlen(request.uri) != static_cast<size_t>(decoded_len)) {
        // An encoded NUL would silently cut the name: "/a.txt%00.html" must not become "/a.txt".
        reply_error(conn, 400, "Bad Request", "%s", "Invalid URI");
        return false;
    }
    normalize_uri(request.uri);
    return true;
}

bool dispatch_request(client_connection* conn) {
    request_details& request = conn->request;

    // The head is judged before any of its body is taken in: a refused caller gets no memory for one,
    // and a body that is still on its way waits without a worker.
    if (conn->head_screened == 0) {
        if (call_request_handler(conn, EVENT_REQUEST_HEAD) != nullptr) return true;
        conn->head_screened = 1;
        switch (prepare_request_body(conn)) {
            case BODY_READY:
                break;
            case BODY_TO_COLLECT:
                return false;
            case BODY_REFUSED:
                return true;
        }
    }

    char path[PATH_BUFFER_SIZE];
    const bool mapped = map_uri_to_path(conn, request.uri, path, sizeof(path));
    if (call_request_handler(conn, EVENT_NEW_REQUEST) != nullptr) return true;
    handle_request_locally(conn, mapped ? path : nullptr);
    return true;
}

request_reading read_request(client_connection* conn) {
    copy_raw_request(conn);
    if (conn->request_len == 0 && conn->data_len >= conn->buf_size) {
        reply_error(conn, 413, "Request Too Large", "%s", "");
        return REQUEST_ANSWERED;
    }
    if (conn->request_len <= 0) return REQUEST_UNREADABLE;

    request_details& request = conn->request;
    const bool parsed = parse_request_head(conn->buf, conn->request_len, &request) == 0;
    // Known before any reply: a body that no one reads keeps the connection from being kept.
    if (parsed) conn->content_len = request.content_length;
    if (!parsed || (!conn->client.is_proxy && request.uri[0] != '/')) {
        reply_error(conn, 400, "Bad Request", "Cannot parse HTTP request: [%.*s]", conn->data_len, conn->buf);
        return REQUEST_ANSWERED;
    }
    conn->log_on_finish = 1;
    if (strcmp(request.http_version, "1.0") != 0 && strcmp(request.http_version, "1.1") != 0) {
        reply_error(conn, 505, "HTTP version not supported", "%s", "");
        return REQUEST_ANSWERED;
    }
    conn->birth_time = time(nullptr);
    return REQUEST_PARSED;
}

bool finish_request(client_connection* conn) {
    if (conn->log_on_finish != 0) write_access_log(conn);
    release_request_body(conn);
    if (connection_socket(conn) < 0 || conn->ctx->stop_flag.load() != STOP_RUNNING) return false;
    // A reply that did not leave whole leaves the client with a cut reply: nothing may follow it.
    if (conn->send_failed != 0) return false;
    if (conn->peer == nullptr && !should_keep_alive(conn)) return false;
    keep_next_request_bytes(conn);
    conn->deadline_ms = request_deadline(conn->ctx);
    return true;
}

serve_result serve_connection(client_connection* conn) {
    for (;;) {
        reset_request_state(conn);
        conn->request_len = head_scan_update(&conn->head, conn->buf, conn->data_len);
        const bool stays = conn->peer != nullptr;
        if (conn->request_len <= 0 && conn->data_len < conn->buf_size && !stays) {
            // What is there is read without waiting (a TLS connection just through its handshake may
            // have sent its head with it); a head still to come is awaited by its loop.
            const int64_t n = stream_receive(&conn->stream, conn->buf + conn->data_len,
                                             static_cast<size_t>(conn->buf_size - conn->data_len));
            if (n == STREAM_WAIT) return SERVE_IDLE;
            if (n <= 0) return SERVE_DONE;
            conn->data_len += static_cast<int32_t>(n);
            continue;
        }
        if (conn->request_len == 0) conn->request_len = read_request_head(conn, conn->deadline_ms);
        switch (read_request(conn)) {
            case REQUEST_UNREADABLE:
                return SERVE_DONE;
            case REQUEST_ANSWERED:
                break;
            case REQUEST_PARSED:
                if (conn->client.is_proxy && conn->request.uri[0] != '/') {
                    forward_proxy_request(conn);
                } else if (prepare_uri(conn) && !dispatch_request(conn)) {
                    return SERVE_BODY;
                }
                break;
        }
        // The pool thread is free at once: the client takes the rest of the reply from its loop.
        if (conn->peer == nullptr && reply_output_waits(conn)) return SERVE_REPLYING;
        if (!finish_request(conn)) return SERVE_DONE;
        // A proxied connection is tied to its outbound peer: it is read here, waiting, as long as it lasts.
        if (conn->peer != nullptr) continue;
        // Its next request, pipelined or still to come, is its loop's to read: only one that may wait
        // comes to the pool again.
        return SERVE_IDLE;
    }
}
