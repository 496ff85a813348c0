// The connection entry points handed to the front and the web socket layer, and the byte moving beneath
// them. A connection belongs to one worker; callers on other threads must serialise their own use. Reads
// of the socket wait in short slices so that a silent client cannot keep a worker past server_stop, and
// no longer than request_timeout, so that silent clients cannot keep every worker from everyone else.
#include "engine/connection_io.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "engine/error_log.h"
#include "engine/extras.h"
#include "engine/options.h"
#include "engine/reply_output.h"
#include "engine/request_body.h"
#include "engine/request_parse.h"

int32_t request_buffer_size(const server_context* ctx) {
    return std::max(0, option_int(ctx, OPT_MAX_REQUEST_SIZE));
}

int64_t request_deadline(const server_context* ctx) {
    const int seconds = option_int(ctx, OPT_REQUEST_TIMEOUT);
    return seconds > 0 ? steady_now_ms() + int64_t{seconds} * 1000 : 0;
}

bool wait_readable(const server_context* ctx, int fd, int64_t deadline) {
    if (fd < 0) return false;
    for (;;) {
        // The last slice ends at the deadline, so that a short wait is not stretched to a whole slice.
        const int slice =
            deadline == 0 ? 100 : static_cast<int>(std::clamp<int64_t>(deadline - steady_now_ms(), 0, 100));
        pollfd pfd{fd, POLLIN, 0};
        const int rc = poll(&pfd, 1, slice);
        if (rc > 0) return true;
        if (rc < 0 && errno != EINTR) return false;
        if (ctx != nullptr && ctx->stop_flag.load() != STOP_RUNNING) return false;
        if (deadline != 0 && steady_now_ms() >= deadline) return false;
    }
}

int connection_socket(const client_connection* conn) {
    return conn->stream.fd;
}

int64_t receive_before(client_connection* conn, void* destination, int64_t length, int64_t deadline) {
    const size_t wanted = static_cast<size_t>(std::min<int64_t>(length, INT_MAX));
    for (;;) {
        // Most bytes have arrived by the time a worker reads: read first, and wait only when nothing is
        // there yet.
        const int64_t n = stream_receive(&conn->stream, destination, wanted);
        if (n != STREAM_WAIT) return n;
        if (!wait_readable(conn->ctx, conn->stream.fd, deadline)) return STREAM_WAIT;
    }
}

int read_request_head(client_connection* conn, int64_t deadline) {
    int head_len = 0;
    while (conn->data_len < conn->buf_size && head_len <= 0) {
        // A control byte is only final once the client stops sending: the same bytes must give the same
        // outcome however the network splits them.
        const int64_t n =
            receive_before(conn, conn->buf + conn->data_len, conn->buf_size - conn->data_len, deadline);
        if (n <= 0) break;
        conn->data_len += static_cast<int32_t>(n);
        head_len = head_scan_update(&conn->head, conn->buf, conn->data_len);
    }
    return head_len;
}

int conn_write(client_connection* conn, const void* data, size_t length) {
    if (conn == nullptr || length == 0) return 0;
    const int64_t wanted = static_cast<int64_t>(std::min<size_t>(length, INT_MAX));
    if (conn->queue_writes != WRITES_WAIT)
        return static_cast<int>(reply_output_write(conn, data, static_cast<size_t>(wanted)));
    const int64_t sent = stream_send_all(&conn->stream, data, wanted);
    // Also a send that timed out because the client stopped reading: the connection is not kept.
    if (sent < wanted) conn->send_failed = 1;
    return sent < 0 ? 0 : static_cast<int>(sent);
}

int vformat_for_connection(client_connection* conn, char (&out)[FORMATTED_WRITE_LIMIT + 1],
                           const char* format, va_list ap) {
    int len = vsnprintf(out, sizeof(out), format, ap);
    if (len < 0) {
        log_error(conn, "vsnprintf error");
        return 0;
    }
    if (len > FORMATTED_WRITE_LIMIT) {
        log_error(conn, "truncating vsnprintf buffer: [%.*s]", 200, out);
        len = FORMATTED_WRITE_LIMIT;
    }
    return len;
}

int format_for_connection(client_connection* conn, char (&out)[FORMATTED_WRITE_LIMIT + 1], const char* format,
                          ...) {
    va_list ap;
    va_start(ap, format);
    const int len = vformat_for_connection(conn, out, format, ap);
    va_end(ap);
    return len;
}

int conn_printf(client_connection* conn, const char* format, ...) {
    char buf[FORMATTED_WRITE_LIMIT + 1];
    va_list ap;
    va_start(ap, format);
    const int len = vformat_for_connection(conn, buf, format, ap);
    va_end(ap);
    return len == 0 ? 0 : conn_write(conn, buf, static_cast<size_t>(len));
}

int conn_read_body(client_connection* conn, void* destination, size_t length) {
    if (conn == nullptr || conn->request.request_method == nullptr ||
        strcmp(conn->request.request_method, "POST") != 0 || conn->consumed_content >= conn->content_len) {
        return 0;
    }
    const int64_t wanted = static_cast<int64_t>(std::min<size_t>(length, INT_MAX));
    return static_cast<int>(take_body_bytes(conn, static_cast<char*>(destination), wanted));
}

const char* conn_get_header(const client_connection* conn, const char* name) {
    if (conn == nullptr || name == nullptr) return nullptr;
    return find_request_header(&conn->request, name);
}

int conn_poll_byte(client_connection* conn, char* destination) {
    const int sock = conn->stream.fd;
    if (sock < 0) return 0;
    const int flags = fcntl(sock, F_GETFL, 0);
    if (flags >= 0 && (flags & O_NONBLOCK) == 0) fcntl(sock, F_SETFL, flags | O_NONBLOCK);
    if (stream_receive(&conn->stream, destination, 1) != 1) return 0;
    conn->consumed_content += 1;
    return 1;
}

int conn_is_alive(client_connection* conn) {
    return stream_peer_present(&conn->stream) ? 1 : 0;
}

namespace {

// A connection its loop serves stays watched on the loop's dispatcher while its request is answered: a
// descriptor closed or taken by the handler must leave that watch first, or the loop would hear of it
// for a record that is gone (or, once taken, for bytes that are another layer's).
void leave_loop_watch(client_connection* conn) {
    if (conn->queue_writes == WRITES_QUEUED && conn->home != nullptr)
        dispatcher_unwatch(&conn->home->loop, conn->stream.fd);
}

}  // namespace

int conn_close_socket(client_connection* conn) {
    // The stream is left closed, so the worker's close_connection finds nothing to close: the number
    // may already belong to another file by then.
    if (conn->stream.fd < 0) return -1;
    if (conn->ctx != nullptr) conn->ctx->counters.connections_open.fetch_sub(1, std::memory_order_relaxed);
    leave_loop_watch(conn);
    stream_abort(&conn->stream);
    return 0;
}

bool conn_take_stream(client_connection* conn, byte_stream* into) {
    // Bytes of a reply still queued would never reach the client.
    if (conn == nullptr || conn->stream.fd < 0 || reply_output_waits(conn)) return false;
    // The connection is in no other thread's set: its loop's watch is all there is to let go of. From
    // now on the connection is a web socket's, counted by the web socket layer.
    leave_loop_watch(conn);
    *into = stream_take(&conn->stream);
    if (conn->ctx != nullptr) conn->ctx->counters.connections_open.fetch_sub(1, std::memory_order_relaxed);
    return true;
}

void conn_end_after_reply(client_connection* conn) {
    if (conn != nullptr) conn->ends_connection = 1;
}

int32_t conn_caller_verdict(const client_connection* conn) {
    return conn == nullptr ? CALLER_UNCHECKED : conn->caller_verdict;
}

void conn_set_caller_verdict(client_connection* conn, int32_t verdict) {
    if (conn != nullptr) conn->caller_verdict = verdict;
}

request_details* conn_request(client_connection* conn) {
    return conn == nullptr ? nullptr : &conn->request;
}

bool write_to_file(void* file, const char* bytes, int64_t length) {
    FILE* fp = static_cast<FILE*>(file);
    return fwrite(bytes, 1, static_cast<size_t>(length), fp) == static_cast<size_t>(length) && !ferror(fp);
}

bool write_to_stream(void* stream, const char* bytes, int64_t length) {
    return stream_send_all(static_cast<byte_stream*>(stream), bytes, length) == length;
}

bool forward_request_body(client_connection* conn, body_writer write, void* target) {
    if (conn->content_len == -1) {
        reply_error(conn, 411, "Length Required", "%s", "");
        return false;
    }
    const char* expect = conn_get_header(conn, "Expect");
    if (expect != nullptr && strcasecmp(expect, "100-continue") != 0) {
        reply_error(conn, 417, "Expectation Failed", "%s", "");
        return false;
    }
    if (expect != nullptr) conn_printf(conn, "%s", "HTTP/1.1 100 Continue\r\n\r\n");

    char piece[512];
    while (conn->consumed_content < conn->content_len) {
        const int64_t n = take_body_bytes(conn, piece, static_cast<int64_t>(sizeof(piece)));
        if (n <= 0 || !write(target, piece, n)) break;
    }
    if (conn->consumed_content == conn->content_len) return true;
    reply_error(conn, 577, "Internal Server Error", "%s", "");
    return false;
}

client_connection* new_connection(server_context* ctx, int sock, const connection_link* client,
                                  int32_t caller_verdict) {
    auto* conn = static_cast<client_connection*>(calloc(1, sizeof(client_connection)));
    if (conn == nullptr) return nullptr;
    conn->ctx = ctx;
    stream_open_plain(&conn->stream, sock);
    conn->client = *client;
    conn->caller_verdict = caller_verdict;
    conn->content_len = -1;
    request_details& request = conn->request;
    request.remote_port = ntohs(client->rsa.sin.sin_port);
    request.remote_ip = ntohl(client->rsa.sin.sin_addr.s_addr);
    request.local_port = ntohs(client->lsa.sin.sin_port);
    request.local_ip = ntohl(client->lsa.sin.sin_addr.s_addr);
    request.is_tls = client->is_tls;
    return conn;
}

bool grow_connection_buffer(client_connection* conn, int32_t size) {
    if (conn->buf_size >= size) return true;
    char* grown = static_cast<char*>(realloc(conn->buf, static_cast<size_t>(size)));
    if (grown == nullptr) return false;
    conn->buf = grown;
    conn->buf_size = size;
    return true;
}

void close_connection(client_connection* conn) {
    if (engine_extras_linked()) close_proxy_peer(conn);
    if (conn->stream.fd >= 0) {
        if (conn->ctx != nullptr)
            conn->ctx->counters.connections_open.fetch_sub(1, std::memory_order_relaxed);
        stream_close(&conn->stream);
    }
    reply_output_clear(conn);
    // A body buffer holds its room (one waiting for room has none yet).
    if (conn->body != nullptr) {
        free(conn->body);
        release_body_room(conn->ctx, conn->body_len);
    }
    free(conn->request.remote_user);
    free(conn->buf);
    free(conn);
}
