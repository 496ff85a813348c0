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
#include "engine/request_body.h"
#include "engine/request_parse.h"

int64_t request_deadline(const server_context* ctx) {
    const int seconds = option_int(ctx, OPT_REQUEST_TIMEOUT);
    return seconds > 0 ? steady_now_ms() + int64_t{seconds} * 1000 : 0;
}

namespace {

int take_socket(socket_record* client) {
    const int sock = client->sock;
    client->sock = -1;
    return sock;
}

// Whether a send that began at `began` ran for the socket's whole send time-out (SO_SNDTIMEO). Asked only
// of a short send, which a blocking socket returns after its time-out or a signal.
bool send_timed_out(int sock, int64_t began) {
    timeval timeout{};
    socklen_t size = sizeof(timeout);
    if (getsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &timeout, &size) != 0) return false;
    const int64_t timeout_ms = int64_t{timeout.tv_sec} * 1000 + timeout.tv_usec / 1000;
    return timeout_ms > 0 && steady_now_ms() - began >= timeout_ms;
}

}  // namespace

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
    return conn->client.sock;
}

int64_t push_bytes(FILE* fp, int sock, ssl_st* ssl, const char* buf, int64_t len) {
    int64_t sent = 0;
    while (sent < len) {
        const int piece = static_cast<int>(std::min<int64_t>(len - sent, INT_MAX));
        int n;
        if (ssl != nullptr) {
            n = tls_write(ssl, buf + sent, piece);
        } else if (fp != nullptr) {
            n = static_cast<int>(fwrite(buf + sent, 1, static_cast<size_t>(piece), fp));
            if (ferror(fp)) n = -1;
        } else {
            const int64_t began = steady_now_ms();
            n = static_cast<int>(send(sock, buf + sent, static_cast<size_t>(piece), MSG_NOSIGNAL));
            if (n < 0 && errno == EINTR) continue;
            // A blocking send comes back short after a while only when the socket's send time-out ran
            // out with part of the piece taken: the client has stopped reading, and another send would
            // wait a whole time-out more before the reply is given up.
            if (n > 0 && n < piece && send_timed_out(sock, began)) {
                sent += n;
                break;
            }
        }
        if (n <= 0) break;
        sent += n;
    }
    return sent == 0 && len > 0 ? -1 : sent;
}

int pull_bytes(FILE* fp, int sock, ssl_st* ssl, char* buf, int len) {
    if (ssl != nullptr) return tls_read(ssl, buf, len);
    if (fp != nullptr) {
        const size_t n = fread(buf, 1, static_cast<size_t>(len), fp);
        return ferror(fp) ? -1 : static_cast<int>(n);
    }
    for (;;) {
        const ssize_t n = recv(sock, buf, static_cast<size_t>(len), 0);
        if (n < 0 && errno == EINTR) continue;
        return static_cast<int>(n);
    }
}

int read_request_head(server_context* ctx, int sock, ssl_st* ssl, char* buf, int size, int* data_len,
                      int64_t deadline) {
    int head_len = 0;
    while (*data_len < size && head_len <= 0) {
        // A control byte is only final once the client stops sending: the same bytes must give the same
        // outcome however the network splits them.
        int n;
        if (ssl != nullptr) {
            n = pull_bytes(nullptr, sock, ssl, buf + *data_len, size - *data_len);
        } else {
            // Most heads have arrived by the time a worker takes the connection: read first, and wait
            // only when nothing is there yet.
            n = static_cast<int>(
                recv(sock, buf + *data_len, static_cast<size_t>(size - *data_len), MSG_DONTWAIT));
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                if (!wait_readable(ctx, sock, deadline)) break;
                continue;
            }
        }
        if (n <= 0) break;
        *data_len += n;
        head_len = request_head_length(buf, *data_len);
    }
    return head_len;
}

int conn_write(client_connection* conn, const void* data, size_t length) {
    if (conn == nullptr || length == 0) return 0;
    const int64_t wanted = static_cast<int64_t>(std::min<size_t>(length, INT_MAX));
    const int64_t sent =
        push_bytes(nullptr, conn->client.sock, conn->ssl, static_cast<const char*>(data), wanted);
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
    const int sock = conn->client.sock;
    if (sock < 0) return 0;
    const int flags = fcntl(sock, F_GETFL, 0);
    if (flags >= 0 && (flags & O_NONBLOCK) == 0) fcntl(sock, F_SETFL, flags | O_NONBLOCK);
    const int n = pull_bytes(nullptr, sock, conn->ssl, destination, 1);
    if (n != 1) return 0;
    conn->consumed_content += 1;
    return 1;
}

int conn_is_alive(client_connection* conn) {
    const int sock = conn->client.sock;
    if (sock < 0) return 0;
    return send(sock, "", 0, MSG_NOSIGNAL) < 0 ? 0 : 1;
}

int conn_close_socket(client_connection* conn) {
    // Taking the descriptor out first means the worker's close_connection finds nothing to close: the number
    // may already belong to another file by then.
    const int sock = take_socket(&conn->client);
    if (sock < 0) return -1;
    if (conn->ctx != nullptr) conn->ctx->counters.connections_open.fetch_sub(1, std::memory_order_relaxed);
    shutdown(sock, SHUT_RDWR);
    return close(sock);
}

int conn_take_socket(client_connection* conn) {
    if (conn == nullptr) return -1;
    // A worker's connection is in no other thread's set: taking the descriptor is all there is to it.
    // From now on the connection is a web socket's, counted by the web socket layer.
    const int sock = take_socket(&conn->client);
    if (sock >= 0 && conn->ctx != nullptr)
        conn->ctx->counters.connections_open.fetch_sub(1, std::memory_order_relaxed);
    return sock;
}

void conn_end_after_reply(client_connection* conn) {
    if (conn != nullptr) conn->ends_connection = 1;
}

ssl_st* conn_take_tls_stream(client_connection* conn) {
    if (conn == nullptr) return nullptr;
    ssl_st* stream = conn->ssl;
    conn->ssl = nullptr;
    return stream;
}

int32_t conn_caller_verdict(const client_connection* conn) {
    return conn == nullptr ? CALLER_UNCHECKED : conn->caller_verdict;
}

void conn_set_caller_verdict(client_connection* conn, int32_t verdict) {
    if (conn != nullptr) conn->caller_verdict = verdict;
}

int conn_ws_timeout(const client_connection* conn) {
    return conn == nullptr ? 0 : option_int(conn->ctx, OPT_WS_TIMEOUT);
}

int conn_resp_coding(const client_connection* conn) {
    return conn == nullptr ? 0 : option_int(conn->ctx, OPT_RESP_CODING);
}

request_details* conn_request(client_connection* conn) {
    return conn == nullptr ? nullptr : &conn->request;
}

bool forward_request_body(client_connection* conn, FILE* fp, int sock, ssl_st* ssl) {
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
        if (n <= 0 || push_bytes(fp, sock, ssl, piece, n) != n) break;
    }
    if (conn->consumed_content == conn->content_len) return true;
    reply_error(conn, 577, "Internal Server Error", "%s", "");
    return false;
}

client_connection* new_connection(server_context* ctx, const socket_record* client, int32_t caller_verdict) {
    auto* conn = static_cast<client_connection*>(calloc(1, sizeof(client_connection)));
    if (conn == nullptr) return nullptr;
    conn->ctx = ctx;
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
    if (conn->ssl != nullptr) {
        free_tls_stream(conn->ssl);
        conn->ssl = nullptr;
    }
    const int sock = take_socket(&conn->client);
    if (sock >= 0) {
        if (conn->ctx != nullptr)
            conn->ctx->counters.connections_open.fetch_sub(1, std::memory_order_relaxed);
        close_socket_gracefully(sock);
    }
    // A body buffer holds its room (one waiting for room has none yet).
    if (conn->body != nullptr) {
        free(conn->body);
        release_body_room(conn->ctx, conn->body_len);
    }
    free(conn->request.remote_user);
    free(conn->buf);
    free(conn);
}

void close_socket_gracefully(int sock) {
    shutdown(sock, SHUT_WR);
    char discard[512];
    while (recv(sock, discard, sizeof(discard), MSG_DONTWAIT) > 0) {
    }
    close(sock);
}
