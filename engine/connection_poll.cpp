// conn_poll_bytes: the bytes a client sent with its request head, then what the connection's stream has,
// waiting no longer than the caller allows. Relies on connection_io for the readable wait and on the
// byte stream for the read, plain or TLS alike. Connection's own thread only.
#include "engine/connection_poll.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>

#include "engine/connection_io.h"

int64_t conn_poll_bytes(client_connection* conn, void* destination, size_t length, int timeout_ms) {
    if (conn == nullptr) return STREAM_FAILED;
    if (length == 0) return STREAM_WAIT;

    const int64_t buffered = int64_t{conn->data_len} - conn->request_len - conn->consumed_content;
    if (conn->buf != nullptr && conn->request_len > 0 && buffered > 0) {
        const int64_t take =
            std::min<int64_t>(static_cast<int64_t>(std::min<size_t>(length, INT32_MAX)), buffered);
        memcpy(destination, conn->buf + conn->request_len + conn->consumed_content,
               static_cast<size_t>(take));
        conn->consumed_content += take;
        return take;
    }

    const int sock = connection_socket(conn);
    if (sock < 0) return STREAM_FAILED;
    const int flags = fcntl(sock, F_GETFL, 0);
    if (flags >= 0 && (flags & O_NONBLOCK) == 0) fcntl(sock, F_SETFL, flags | O_NONBLOCK);

    // Without a time-out the read itself tells whether anything is there. A TLS stream may hold
    // decrypted bytes that the socket no longer shows as readable.
    const int64_t n =
        timeout_ms > 0 && !stream_pending(&conn->stream)
            ? receive_before(conn, destination, static_cast<int64_t>(std::min<size_t>(length, INT32_MAX)),
                             steady_now_ms() + timeout_ms)
            : stream_receive(&conn->stream, destination, length);
    if (n > 0) conn->consumed_content += n;
    return n;
}
