// conn_poll_bytes: the bytes a client sent with its request head, then what the socket or TLS stream has,
// waiting no longer than the caller allows. Relies on connection_io for the socket handle (which
// conn_close_socket may take away) and the readable wait, and on the TLS unit for stream reads. Connection's
// own thread only.
#include "engine/connection_poll.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "engine/connection_io.h"
#include "engine/extras.h"

int conn_poll_bytes(client_connection* conn, void* destination, size_t length, int timeout_ms) {
    if (conn == nullptr) return -1;
    if (length == 0) return 0;
    const int wanted = static_cast<int>(std::min<size_t>(length, INT_MAX));

    const int64_t buffered = int64_t{conn->data_len} - conn->request_len - conn->consumed_content;
    if (conn->buf != nullptr && conn->request_len > 0 && buffered > 0) {
        const int take = static_cast<int>(std::min<int64_t>(wanted, buffered));
        memcpy(destination, conn->buf + conn->request_len + conn->consumed_content,
               static_cast<size_t>(take));
        conn->consumed_content += take;
        return take;
    }

    const int sock = connection_socket(conn);
    if (sock < 0) return -1;
    const int flags = fcntl(sock, F_GETFL, 0);
    if (flags >= 0 && (flags & O_NONBLOCK) == 0) fcntl(sock, F_SETFL, flags | O_NONBLOCK);

    // Without a time-out the read itself tells whether anything is there. A TLS stream may hold
    // decrypted bytes that the socket no longer shows as readable.
    const bool pending = conn->ssl != nullptr && tls_pending(conn->ssl) > 0;
    if (timeout_ms > 0 && !pending && !wait_readable(conn->ctx, sock, steady_now_ms() + timeout_ms)) return 0;

    int n;
    for (;;) {
        errno = 0;
        n = conn->ssl != nullptr ? tls_read(conn->ssl, destination, wanted)
                                 : static_cast<int>(recv(sock, destination, static_cast<size_t>(wanted), 0));
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    if (n > 0) {
        conn->consumed_content += n;
        return n;
    }
    if (n == 0) return -1;
    // Nothing to give yet: no bytes, or for TLS a record that has only partly arrived or carried no
    // application data. Anything else is a failed connection.
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
}
