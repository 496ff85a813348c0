// The plain byte stream over a socket, and what every stream shares: the write of a whole reply on a
// blocking socket and the two ends of a stream. The one non-blocking recv of the engine is here; a TLS
// stream brings its own table (engine/extras/tls.cpp). Called by the stream's owner only.
#include "engine/byte_stream.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "engine/dispatcher.h"

namespace {

int64_t plain_receive(byte_stream* stream, void* destination, size_t length) {
    for (;;) {
        const ssize_t n = recv(stream->fd, destination, length, MSG_DONTWAIT);
        if (n > 0) return n;
        if (n == 0) return STREAM_END;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? STREAM_WAIT : STREAM_FAILED;
    }
}

int64_t plain_send(byte_stream* stream, const void* data, size_t length) {
    for (;;) {
        const ssize_t n = send(stream->fd, data, length, MSG_NOSIGNAL);
        if (n > 0) return n;
        if (n == 0) return STREAM_WAIT;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? STREAM_WAIT : STREAM_FAILED;
    }
}

int plain_pending(const byte_stream*) {
    return 0;
}

void plain_release(byte_stream*) {}

const byte_stream_ops plain_ops = {plain_receive, plain_send, plain_pending, plain_release};

// The socket's send time-out (SO_SNDTIMEO) in milliseconds; 0 for none.
int64_t send_timeout_ms(int sock) {
    timeval timeout{};
    socklen_t size = sizeof(timeout);
    if (getsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &timeout, &size) != 0) return 0;
    return int64_t{timeout.tv_sec} * 1000 + timeout.tv_usec / 1000;
}

// Whether a send that began at `began` ran for the socket's whole send time-out. Asked only of a short
// send, which a blocking socket returns after its time-out or a signal.
bool send_timed_out(int sock, int64_t began) {
    const int64_t elapsed = steady_now_ms() - began;
    if (elapsed <= 0) return false;
    const int64_t timeout_ms = send_timeout_ms(sock);
    return timeout_ms > 0 && elapsed >= timeout_ms;
}

// A send that would block on a non-blocking socket (every accepted one: its loop must never wait) waits as a
// blocking one would: until the socket can take more, at most its send time-out. false when that ran out,
// or the socket is blocking (its own time-out has run out already) or failed.
bool wait_to_send(int sock) {
    const int flags = fcntl(sock, F_GETFL, 0);
    if (flags < 0 || (flags & O_NONBLOCK) == 0) return false;
    const int64_t timeout_ms = send_timeout_ms(sock);
    const int64_t until = timeout_ms > 0 ? steady_now_ms() + timeout_ms : 0;
    for (;;) {
        const int64_t left = until == 0 ? -1 : until - steady_now_ms();
        if (until != 0 && left <= 0) return false;
        pollfd pfd{sock, POLLOUT, 0};
        const int rc = poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left, INT_MAX)));
        if (rc > 0) return (pfd.revents & (POLLERR | POLLNVAL)) == 0;
        if (rc < 0 && errno != EINTR) return false;
    }
}

// The transport let go and the stream left plain and closed, so that a later call fails; the caller
// closes the descriptor it returns.
int forget(byte_stream* stream) {
    const int fd = stream->fd;
    stream->ops->release(stream);
    stream_open_plain(stream, -1);
    return fd;
}

}  // namespace

void stream_open_plain(byte_stream* stream, int fd) {
    stream->ops = &plain_ops;
    stream->fd = fd;
    stream->tls = nullptr;
}

int64_t stream_receive(byte_stream* stream, void* destination, size_t length) {
    if (stream->fd < 0 || stream->ops == nullptr) return STREAM_FAILED;
    return stream->ops->receive(stream, destination, length);
}

int64_t stream_send(byte_stream* stream, const void* data, size_t length) {
    if (stream->fd < 0 || stream->ops == nullptr) return STREAM_FAILED;
    return stream->ops->send(stream, data, length);
}

bool stream_pending(const byte_stream* stream) {
    return stream->fd >= 0 && stream->ops != nullptr && stream->ops->pending(stream) > 0;
}

bool stream_peer_present(const byte_stream* stream) {
    return stream->fd >= 0 && send(stream->fd, "", 0, MSG_NOSIGNAL) >= 0;
}

bool stream_wait_to_send(const byte_stream* stream) {
    return stream->fd >= 0 && wait_to_send(stream->fd);
}

int64_t stream_send_all(byte_stream* stream, const void* data, int64_t len) {
    const char* bytes = static_cast<const char*>(data);
    int64_t sent = 0;
    while (sent < len) {
        const int64_t piece = std::min<int64_t>(len - sent, int64_t{1} << 30);
        const int64_t began = steady_now_ms();
        const int64_t n = stream_send(stream, bytes + sent, static_cast<size_t>(piece));
        if (n == STREAM_WAIT && wait_to_send(stream->fd)) continue;
        if (n <= 0) break;
        sent += n;
        // A blocking send comes back short after a while only when the socket's send time-out ran out
        // with part of the piece taken: the client has stopped reading, and another send would wait a
        // whole time-out more before the reply is given up.
        if (n < piece && send_timed_out(stream->fd, began)) break;
    }
    return sent == 0 && len > 0 ? -1 : sent;
}

byte_stream stream_take(byte_stream* stream) {
    const byte_stream taken = *stream;
    stream_open_plain(stream, -1);
    return taken;
}

void stream_close(byte_stream* stream) {
    if (stream->fd < 0) return;
    byte_stream plain{};
    stream_open_plain(&plain, forget(stream));
    shutdown(plain.fd, SHUT_WR);
    char discard[512];
    while (plain_receive(&plain, discard, sizeof(discard)) > 0) {
    }
    close(plain.fd);
}

void stream_abort(byte_stream* stream) {
    if (stream->fd < 0) return;
    const int fd = forget(stream);
    shutdown(fd, SHUT_RDWR);
    close(fd);
}
