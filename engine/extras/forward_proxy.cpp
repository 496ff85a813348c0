// The forwarding proxy: parses the target of an absolute-form request, opens (or reuses) the outbound
// peer, sends it the request in origin form with the client's headers and body, and relays the reply.
// A plain peer serves one request; the TLS peer opened by CONNECT stays with the client connection for
// the requests that follow, as long as they name the same host and port. Worker thread only.
#include "engine/extras/forward_proxy.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/connection_io.h"
#include "engine/error_log.h"
#include "engine/extras.h"
#include "engine/extras/tls.h"
#include "engine/request_parse.h"

namespace {

bool resolve_ipv4(const char* host, int port, sockaddr_in* out, int* error) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    *error = getaddrinfo(host, nullptr, &hints, &found);
    if (*error != 0 || found == nullptr) return false;
    *out = *reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    out->sin_port = htons(static_cast<uint16_t>(port));
    freeaddrinfo(found);
    return true;
}

void free_peer(client_connection* peer) {
    stream_abort(&peer->stream);
    free(peer);
}

// How many body bytes follow the reply head, or -1 when the reply lasts until the peer closes.
int64_t reply_body_length(const char* method, char* head, int head_len) {
    int status = 0;
    if (sscanf(head, "HTTP/%*d.%*d %d", &status) != 1) return -1;
    if (strcmp(method, "HEAD") == 0 || (status >= 100 && status < 200) || status == 204 || status == 304) {
        return 0;
    }
    const char saved = head[head_len - 1];
    head[head_len - 1] = '\0';
    int64_t length = -1;
    for (const char* line = strstr(head, "\n"); line != nullptr; line = strstr(line + 1, "\n")) {
        if (strncasecmp(line + 1, "Transfer-Encoding:", 18) == 0) {
            length = -1;
            break;
        }
        if (strncasecmp(line + 1, "Content-Length:", 15) == 0) {
            char* end = nullptr;
            const long long value = strtoll(line + 16, &end, 10);
            if (end != line + 16 && value >= 0) length = value;
        }
    }
    head[head_len - 1] = saved;
    return length;
}

// Relays the peer's reply to the client in 512-byte pieces. A reply with a known length ends after its
// body, so that a kept peer can serve the next request; otherwise it lasts until the peer closes. true
// when the peer is still usable afterwards.
bool relay_reply(client_connection* conn, client_connection* peer) {
    char head[4096];
    int head_seen = 0;       // bytes of the reply collected while looking for the end of its head
    int64_t remaining = -1;  // body bytes still to come once the head is known
    bool head_done = false;
    char piece[512];
    for (;;) {
        if (head_done && remaining == 0) return true;
        int want = static_cast<int>(sizeof(piece));
        if (head_done && remaining > 0 && remaining < want) want = static_cast<int>(remaining);
        const int n = static_cast<int>(receive_before(peer, piece, want, 0));
        if (n <= 0) return false;
        int body_bytes = n;
        if (!head_done) {
            const int room = static_cast<int>(sizeof(head)) - head_seen;
            const int copy = n < room ? n : room;
            memcpy(head + head_seen, piece, static_cast<size_t>(copy));
            const int before = head_seen;
            head_seen += copy;
            const int head_len = request_head_length(head, head_seen);
            if (head_len > 0) {
                head_done = true;
                remaining = reply_body_length(conn->request.request_method, head, head_len);
                body_bytes = n - (head_len - before);
            } else if (head_seen == static_cast<int>(sizeof(head))) {
                head_done = true;  // a head this long is passed on as it is, until the peer closes
                remaining = -1;
            } else {
                body_bytes = 0;
            }
        }
        const int sent = conn_write(conn, piece, static_cast<size_t>(n));
        if (sent != n) return false;
        conn->num_bytes_sent += sent;
        if (head_done && remaining > 0) remaining -= body_bytes < remaining ? body_bytes : remaining;
    }
}

bool send_text(client_connection* peer, const char* text) {
    const size_t len = strlen(text);
    return conn_write(peer, text, len) == static_cast<int>(len);
}

// A kept peer that has something to read between requests has closed (or sent what nobody asked for):
// it cannot carry the next request.
bool peer_still_open(const client_connection* peer) {
    pollfd pfd{peer->stream.fd, POLLIN | POLLRDHUP, 0};
    return poll(&pfd, 1, 0) == 0;
}

bool same_target(const client_connection* peer, const sockaddr_in& target) {
    return peer->client.rsa.sin.sin_addr.s_addr == target.sin_addr.s_addr &&
           peer->client.rsa.sin.sin_port == target.sin_port;
}

}  // namespace

bool parse_proxy_target(const char* uri, proxy_target* target) {
    target->host[0] = '\0';
    target->port = 80;
    target->path = "";
    if (strncasecmp(uri, "http://", 7) == 0) {
        uri += 7;
    } else if (strncasecmp(uri, "https://", 8) == 0) {
        uri += 8;
    }
    int port = 0;
    if (sscanf(uri, "%1024[^:/]:%d", target->host, &port) == 2) {
        target->port = port;
    } else if (sscanf(uri, "%1024[^/]", target->host) != 1) {
        return false;
    }
    const char* slash = strchr(uri, '/');
    target->path = slash != nullptr ? slash : "";
    return target->host[0] != '\0';
}

client_connection* conn_connect(client_connection* conn, const char* host, int port, bool use_tls) {
    if (use_tls && conn->ctx->ssl_ctx == nullptr) {
        log_error(conn, "%s: SSL is not initialized", "conn_connect");
        return nullptr;
    }
    sockaddr_in sin{};
    int gai_error = 0;
    if (!resolve_ipv4(host, port, &sin, &gai_error)) {
        log_error(conn, "%s: gethostbyname(%s): %s", "conn_connect", host, gai_strerror(gai_error));
        return nullptr;
    }
    const int sock = socket(PF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        log_error(conn, "%s: socket: %s", "conn_connect", strerror(errno));
        return nullptr;
    }
    if (connect(sock, reinterpret_cast<const sockaddr*>(&sin), sizeof(sin)) != 0) {
        log_error(conn, "%s: connect(%s:%d): %s", "conn_connect", host, port, strerror(errno));
        close(sock);
        return nullptr;
    }
    client_connection* peer = static_cast<client_connection*>(calloc(1, sizeof(client_connection)));
    if (peer == nullptr) {
        log_error(conn, "%s: calloc: %s", "conn_connect", strerror(errno));
        close(sock);
        return nullptr;
    }
    peer->ctx = conn->ctx;
    stream_open_plain(&peer->stream, sock);
    peer->client.rsa.len = sizeof(sin);
    peer->client.rsa.sin = sin;
    peer->client.is_tls = use_tls;
    peer->content_len = -1;
    if (use_tls) {
        // Unlike a bare handshake, a failed or unverified one gives no connection: the request must not
        // go out over a link whose far end is unknown.
        if (!tls_connect_stream(conn, &peer->stream, host)) {
            free_peer(peer);
            return nullptr;
        }
    }
    return peer;
}

void close_proxy_peer(client_connection* conn) {
    if (conn->peer == nullptr) return;
    free_peer(conn->peer);
    conn->peer = nullptr;
}

void forward_proxy_request(client_connection* conn) {
    request_details& request = conn->request;
    proxy_target target;
    if (!parse_proxy_target(request.uri, &target)) return;
    const bool is_connect = strcmp(request.request_method, "CONNECT") == 0;

    bool use_tls = is_connect || strncasecmp(request.uri, "https://", 8) == 0;
    if (conn->peer != nullptr) {
        sockaddr_in wanted{};
        int ignored = 0;
        const bool same =
            resolve_ipv4(target.host, target.port, &wanted, &ignored) && same_target(conn->peer, wanted);
        // The link a CONNECT made is opened again, as TLS, when its peer has closed it meanwhile.
        if (same && conn->peer->stream.tls != nullptr) use_tls = true;
        if (!same || (use_tls && conn->peer->stream.tls == nullptr) || !peer_still_open(conn->peer))
            close_proxy_peer(conn);
    }
    if (conn->peer == nullptr) {
        conn->peer = conn_connect(conn, target.host, target.port, use_tls);
        if (conn->peer == nullptr) return;
    }
    client_connection* peer = conn->peer;

    if (is_connect) {
        // The link is up; the client's next requests on this connection go through it.
        request.status_code = 200;
        conn_printf(conn, "HTTP/1.1 200 OK\r\n\r\n");
        return;
    }

    // Written in pieces: a long URI or header must reach the peer whole.
    const char* path = target.path[0] != '\0' ? target.path : "/";
    bool ok = send_text(peer, request.request_method) && send_text(peer, " ") && send_text(peer, path) &&
              send_text(peer, " HTTP/") && send_text(peer, request.http_version) && send_text(peer, "\r\n");
    for (int i = 0; ok && i < request.num_headers; ++i) {
        ok = send_text(peer, request.http_headers[i].name) && send_text(peer, ": ") &&
             send_text(peer, request.http_headers[i].value) && send_text(peer, "\r\n");
    }
    ok = ok && send_text(peer, "\r\n");
    if (ok && (strcmp(request.request_method, "POST") == 0 || conn->content_len >= 0)) {
        ok = forward_request_body(conn, write_to_stream, &peer->stream);
    }
    const bool peer_usable = ok && relay_reply(conn, peer);
    if (peer->stream.tls == nullptr || !peer_usable) close_proxy_peer(conn);
}
