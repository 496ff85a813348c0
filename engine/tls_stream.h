// A TLS stream its owner took from the connection (conn_take_tls_stream) and serves from a loop over the
// stream's non-blocking socket, with the results a loop needs: "wait for the socket" told apart from the
// end and from a failure. Defined by the TLS unit of engine/extras; a build without the extras has no TLS
// connection whose stream could be taken. Called by the stream's owner only.
#pragma once

struct ssl_st;

// Weak, as the other entries of the optional units (engine/extras.h): a program linked without them
// cannot have a TLS connection, so it never calls these.
#define TLS_STREAM_ENTRY __attribute__((weak))

// Decrypted bytes into destination: the count (> 0), 0 when the stream must wait for its socket, -1 at
// the stream's end or on an error.
TLS_STREAM_ENTRY int tls_stream_receive(ssl_st* stream, void* destination, int length);
// Bytes taken from data (> 0; a record at a time, so possibly fewer than length), 0 when the stream must
// wait for its socket, -1 on an error. A retry after 0 must begin with the same bytes.
TLS_STREAM_ENTRY int tls_stream_send(ssl_st* stream, const void* data, int length);
// Decrypted bytes waiting in the stream, which the socket's readiness no longer shows.
TLS_STREAM_ENTRY int tls_stream_pending(ssl_st* stream);
// Sends the TLS close message, frees the stream and closes its socket.
TLS_STREAM_ENTRY void tls_stream_release(ssl_st* stream);
