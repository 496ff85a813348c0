// The request loop of a worker: per request it resets the state, reads and parses the head, answers
// (handler first, then the engine's own file handling) and writes the access log; requests that came
// together are answered in turn, until a reply ends the connection. The connection record
// and its buffer belong to the worker; nothing here takes a lock.
#include "engine/request_loop.h"

#include <poll.h>
#include <sys/socket.h>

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
#include "engine/request_body.h"
#include "engine/request_parse.h"

namespace {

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
}

// Into the worker's own copy buffer, made once with its record: parsing cuts the head up in place, and
// the handler and a hand-back for the body need the bytes as they came.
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

// Whether the answered connection has bytes (or its end) to read within KEPT_WATCH_US. Watched only
// while no other connection waits for a worker, so that watching never delays one that has a request.
bool next_bytes_come_soon(const client_connection* conn) {
    const bool others_wait = conn->ctx->queued.load(std::memory_order_relaxed) > 0;
    timespec watch{0, others_wait ? 0 : KEPT_WATCH_US * 1000L};
    pollfd pfd{connection_socket(conn), POLLIN, 0};
    int ready;
    do {
        ready = ppoll(&pfd, 1, &watch, nullptr);
    } while (ready < 0 && errno == EINTR);
    return ready > 0;
}

}  // namespace

bool dispatch_request(client_connection* conn) {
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
        return true;
    }
    normalize_uri(request.uri);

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

serve_result serve_connection(client_connection* conn) {
    // A proxied connection is tied to its outbound peer: it is read here, waiting, as long as it lasts.
    for (;;) {
        reset_request_state(conn);
        conn->request_len = head_scan_update(&conn->head, conn->buf, conn->data_len);
        const bool stays = conn->peer != nullptr;
        if (conn->request_len <= 0 && conn->data_len < conn->buf_size && !stays) {
            // What is there is read without waiting (a TLS connection just through its handshake may
            // have sent its head with it); a head still to come is awaited in the waiting set.
            const int64_t n = stream_receive(&conn->stream, conn->buf + conn->data_len,
                                             static_cast<size_t>(conn->buf_size - conn->data_len));
            if (n == STREAM_WAIT) return SERVE_IDLE;
            if (n <= 0) return SERVE_DONE;
            conn->data_len += static_cast<int32_t>(n);
            continue;
        }
        if (conn->request_len == 0) {
            conn->request_len = read_request_head(conn, conn->deadline_ms);
        }
        copy_raw_request(conn);
        if (conn->request_len == 0 && conn->data_len >= conn->buf_size) {
            reply_error(conn, 413, "Request Too Large", "%s", "");
            return SERVE_DONE;
        }
        if (conn->request_len <= 0) return SERVE_DONE;

        request_details& request = conn->request;
        const bool parsed = parse_request_head(conn->buf, conn->request_len, &request) == 0;
        // Known before any reply: a body that no one reads keeps the connection from being kept.
        if (parsed) conn->content_len = request.content_length;
        if (!parsed || (!conn->client.is_proxy && request.uri[0] != '/')) {
            reply_error(conn, 400, "Bad Request", "Cannot parse HTTP request: [%.*s]", conn->data_len,
                        conn->buf);
        } else if (strcmp(request.http_version, "1.0") != 0 && strcmp(request.http_version, "1.1") != 0) {
            reply_error(conn, 505, "HTTP version not supported", "%s", "");
            write_access_log(conn);
        } else {
            conn->birth_time = time(nullptr);
            if (conn->client.is_proxy && request.uri[0] != '/') {
                forward_proxy_request(conn);
            } else if (!dispatch_request(conn)) {
                return SERVE_BODY;
            }
            write_access_log(conn);
        }
        release_request_body(conn);
        if (connection_socket(conn) < 0 || conn->ctx->stop_flag.load() != STOP_RUNNING) return SERVE_DONE;
        // A reply that did not leave whole leaves the client with a cut reply: nothing may follow it.
        if (conn->send_failed != 0) return SERVE_DONE;
        if (conn->peer == nullptr && !should_keep_alive(conn)) return SERVE_DONE;

        keep_next_request_bytes(conn);
        conn->deadline_ms = request_deadline(conn->ctx);
        if (conn->peer != nullptr) continue;
        // A next head that came with this request (pipelined) is served in turn.
        if (head_scan_update(&conn->head, conn->buf, conn->data_len) > 0) continue;
        // A client that sends its next request at once is served here, without a trip through the
        // waiting set; otherwise the connection waits there, holding no worker. Bytes a TLS stream
        // holds decrypted are read at once: readiness would not show them.
        if (!stream_pending(&conn->stream) && !next_bytes_come_soon(conn)) return SERVE_IDLE;
    }
}
