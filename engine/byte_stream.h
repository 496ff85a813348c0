// One connection's bytes, plain or through TLS, with the operations chosen once: plain when the socket is
// accepted or connected, TLS when its handshake ends (the TLS unit's table). Every read and write answers
// the same way, whoever calls it: the engine's loops and pool threads, and the web socket loops. A read
// never waits, nor does a write on a non-blocking socket (every accepted one is); stream_send_all waits
// for room, up to the socket's send time-out, for a pool thread. Used only by the connection's owner.
#pragma once

#include <cstddef>
#include <cstdint>

struct ssl_st;
struct byte_stream;

// What a read or a write returns when it moved no bytes; a count of bytes is always > 0.
enum stream_result : int64_t {
    STREAM_END = 0,      // the peer ended its side (reads only)
    STREAM_WAIT = -1,    // nothing now: wait for the descriptor (a blocking send: its time-out ran out)
    STREAM_FAILED = -2,  // a broken connection, or a stream already closed
};

struct byte_stream_ops {
    int64_t (*receive)(byte_stream* stream, void* destination, size_t length);
    int64_t (*send)(byte_stream* stream, const void* data, size_t length);
    // Bytes received that the descriptor's readiness no longer shows (a TLS stream's decrypted rest).
    int (*pending)(const byte_stream* stream);
    // Lets the transport go before the descriptor is closed: the TLS close message and its memory.
    void (*release)(byte_stream* stream);
};

struct byte_stream {
    const byte_stream_ops* ops;
    int fd;       // the socket; -1 once closed or taken
    ssl_st* tls;  // the TLS state, null on a plain stream
};

// The plain operations on fd.
void stream_open_plain(byte_stream* stream, int fd);

// One read of what is there: bytes, STREAM_WAIT, STREAM_END or STREAM_FAILED.
int64_t stream_receive(byte_stream* stream, void* destination, size_t length);
// One write: bytes taken (possibly fewer than length), STREAM_WAIT or STREAM_FAILED. After STREAM_WAIT
// the next send begins with the same bytes.
int64_t stream_send(byte_stream* stream, const void* data, size_t length);
// Whether bytes wait in the stream that readiness will not report.
bool stream_pending(const byte_stream* stream);

// Whether the peer is still there: a zero-length send fails once it has reset the connection.
bool stream_peer_present(const byte_stream* stream);

// Waits until the socket can take more, at most its send time-out: false when that ran out or the socket
// failed. For a pool thread.
bool stream_wait_to_send(const byte_stream* stream);

// Writes all len bytes, waiting for room (on a pool thread), stopping at the first failure or once the
// socket's send time-out ran out. The bytes written, or -1 when none could be.
int64_t stream_send_all(byte_stream* stream, const void* data, int64_t len);

// Takes the stream out of its holder, which is left closed.
byte_stream stream_take(byte_stream* stream);
// Ends the stream gracefully: the TLS close message, our sending side, then what the peer still sent is
// dropped, so that the close does not reset a connection whose peer has not read what it was sent.
void stream_close(byte_stream* stream);
// Ends the stream at once, both ways.
void stream_abort(byte_stream* stream);
