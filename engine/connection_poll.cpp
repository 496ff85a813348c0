// conn_poll_bytes: the bytes a client sent with its request head, then what the socket or TLS stream has,
// waiting no longer than the caller allows. Relies on connection_io for the socket handle (which
// conn_close_socket may take away) and on the TLS unit for stream reads. Connection's own thread only.
#include "engine/connection_poll.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "engine/connection_io.h"
#include "engine/extras.h"
#include "engine/tls.h"

namespace {

// Long waits are cut into slices so that a stopping engine is noticed.
constexpr int kWaitSlice = 100;

// true when sock became readable (or reports an error or hang-up, which the read then tells) within
// timeout_ms; false when the time ran out or the engine is stopping.
bool wait_for_input(const server_context* ctx, int sock, int timeout_ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        const int slice = static_cast<int>(std::clamp<int64_t>(left.count(), 0, kWaitSlice));
        pollfd pfd{sock, POLLIN, 0};
        const int rc = poll(&pfd, 1, slice);
        if (rc > 0) return true;
        if (rc < 0 && errno != EINTR) return true;  // the read that follows reports the failure
        if (slice == 0 || (ctx != nullptr && ctx->stop_flag.load() != STOP_RUNNING)) return false;
    }
}

}  // namespace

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
    if (timeout_ms > 0 && !pending && !wait_for_input(conn->ctx, sock, timeout_ms)) return 0;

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
