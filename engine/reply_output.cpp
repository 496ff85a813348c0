// The loop's side of writing a reply: sends that never wait, the queue of what the socket did not take,
// and a file's rest read into that queue piece by piece as the socket takes it. The socket is non-blocking
// (every accepted socket is); a send that would wait leaves the rest queued, and the loop sends it when the
// socket is writable again (loop_serving.cpp).
#include "engine/reply_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Sends bytes[0..length) as far as the socket takes them: the count sent, or STREAM_FAILED.
int64_t send_now(client_connection* conn, const char* bytes, size_t length) {
    size_t sent = 0;
    while (sent < length) {
        const int64_t n = stream_send(&conn->stream, bytes + sent, length - sent);
        if (n == STREAM_WAIT) break;
        if (n < 0) return STREAM_FAILED;
        sent += static_cast<size_t>(n);
    }
    return static_cast<int64_t>(sent);
}

bool queue_bytes(reply_output* out, const char* bytes, size_t length) {
    if (out->at > 0) {
        memmove(out->bytes, out->bytes + out->at, static_cast<size_t>(out->len - out->at));
        out->len -= out->at;
        out->at = 0;
    }
    const size_t needed = static_cast<size_t>(out->len) + length;
    if (needed > INT32_MAX) return false;
    if (needed > static_cast<size_t>(out->cap)) {
        const size_t cap = std::max(needed, static_cast<size_t>(out->cap) * 2);
        const size_t bounded = std::min<size_t>(std::max<size_t>(cap, 4096), INT32_MAX);
        char* grown = static_cast<char*>(realloc(out->bytes, bounded));
        if (grown == nullptr) return false;
        out->bytes = grown;
        out->cap = static_cast<int32_t>(bounded);
    }
    memcpy(out->bytes + out->len, bytes, length);
    out->len += static_cast<int32_t>(length);
    return true;
}

// A file's rest goes through the output's buffer in pieces of this size. Not sendfile: a send to a
// client that has gone raises SIGPIPE there, which only MSG_NOSIGNAL spares a library's host process.
constexpr int64_t kFilePiece = 64 * 1024;

// Sends what is queued, then reads the file's next piece into the queue and sends it, and so on, as far
// as the socket takes it. fd: the file (the caller's own, or the duplicate the output keeps).
flush_result send_pieces(client_connection* conn, int fd) {
    reply_output* out = &conn->out;
    for (;;) {
        if (out->at < out->len) {
            const int64_t n = send_now(conn, out->bytes + out->at, static_cast<size_t>(out->len - out->at));
            if (n < 0) return FLUSH_FAILED;
            out->at += static_cast<int32_t>(n);
            if (out->at < out->len) return FLUSH_WAIT;
        }
        out->at = out->len = 0;
        if (out->file_left == 0) return FLUSH_DONE;
        if (out->cap < kFilePiece) {
            char* grown = static_cast<char*>(realloc(out->bytes, static_cast<size_t>(kFilePiece)));
            if (grown == nullptr) return FLUSH_FAILED;
            out->bytes = grown;
            out->cap = static_cast<int32_t>(kFilePiece);
        }
        ssize_t n;
        do {
            n = pread(fd, out->bytes, static_cast<size_t>(std::min(out->file_left, kFilePiece)),
                      static_cast<off_t>(out->file_offset));
        } while (n < 0 && errno == EINTR);
        // A file shorter than the length the head announced cannot complete the reply.
        if (n <= 0) return FLUSH_FAILED;
        out->len = static_cast<int32_t>(n);
        out->file_offset += n;
        out->file_left -= n;
    }
}

// send_pieces, and the one place where a reply that cannot be completed marks its connection.
flush_result send_queue_and_file(client_connection* conn, int fd) {
    const flush_result result = send_pieces(conn, fd);
    if (result == FLUSH_FAILED) conn->send_failed = 1;
    return result;
}

void drop_file(reply_output* out) {
    if (out->has_file != 0) close(out->file);
    out->has_file = 0;
    out->file_left = 0;
}

}  // namespace

bool reply_output_waits(const client_connection* conn) {
    return conn->out.at < conn->out.len || conn->out.file_left != 0;
}

bool reply_output_drain(client_connection* conn, int64_t keep) {
    while (reply_output_unsent(conn) > keep) {
        switch (reply_output_flush(conn)) {
            case FLUSH_DONE:
                return true;
            case FLUSH_FAILED:
                return false;
            case FLUSH_WAIT:
                break;
        }
        if (!stream_wait_to_send(&conn->stream)) {
            conn->send_failed = 1;
            return false;
        }
    }
    return true;
}

int64_t reply_output_write(client_connection* conn, const void* data, size_t length) {
    const char* bytes = static_cast<const char*>(data);
    if (conn->queue_writes == WRITES_BOUNDED &&
        reply_output_unsent(conn) + static_cast<int64_t>(length) > REPLY_QUEUE_MAX &&
        !reply_output_drain(
            conn, REPLY_QUEUE_MAX - std::min<int64_t>(static_cast<int64_t>(length), REPLY_QUEUE_MAX))) {
        return 0;
    }
    size_t sent = 0;
    if (!reply_output_waits(conn)) {
        const int64_t n = send_now(conn, bytes, length);
        if (n < 0) {
            conn->send_failed = 1;
            return 0;
        }
        sent = static_cast<size_t>(n);
    }
    // Behind a file's rest nothing can be queued: a reply ends with its file.
    if (sent < length &&
        (conn->out.file_left != 0 || !queue_bytes(&conn->out, bytes + sent, length - sent))) {
        conn->send_failed = 1;
        return static_cast<int64_t>(sent);
    }
    return static_cast<int64_t>(length);
}

bool reply_output_add_file(client_connection* conn, int fd, int64_t offset, int64_t length) {
    if (length <= 0) return true;
    reply_output* out = &conn->out;
    if (out->has_file != 0 || out->file_left != 0) {
        conn->send_failed = 1;
        return false;
    }
    out->file_offset = offset;
    out->file_left = length;
    // Sent from the caller's descriptor while the socket takes it; only a rest that waits needs one of its
    // own.
    switch (send_queue_and_file(conn, fd)) {
        case FLUSH_DONE:
            reply_output_clear(conn);
            return true;
        case FLUSH_FAILED:
            return false;
        case FLUSH_WAIT:
            break;
    }
    if (out->file_left == 0) return true;
    out->file = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (out->file < 0) {
        conn->send_failed = 1;
        return false;
    }
    out->has_file = 1;
    return true;
}

flush_result reply_output_flush(client_connection* conn) {
    // Without a descriptor of its own (none could be made) a file's rest fails to be read.
    const flush_result result = send_queue_and_file(conn, conn->out.has_file != 0 ? conn->out.file : -1);
    // Drained: a connection whose replies went out keeps no output memory.
    if (result == FLUSH_DONE) reply_output_clear(conn);
    return result;
}

int64_t reply_output_unsent(const client_connection* conn) {
    return int64_t{conn->out.len - conn->out.at} + conn->out.file_left;
}

void reply_output_clear(client_connection* conn) {
    reply_output* out = &conn->out;
    drop_file(out);
    free(out->bytes);
    *out = reply_output{};
}
