// Connection I/O below the entry points of engine.h: sending and receiving through a TLS stream, a file
// or a socket, reading a request head, copying a request body, and closing a connection. Used only on
// the thread that owns the connection.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "engine/context.h"

// Writes len bytes to the TLS stream, else the file, else the socket; stops at the first failure.
// Bytes written, or -1 when nothing could be written.
int64_t push_bytes(FILE* fp, int sock, ssl_st* ssl, const char* buf, int64_t len);
// One read from the TLS stream, else the file, else the socket: bytes read, 0 at end, -1 on error.
int pull_bytes(FILE* fp, int sock, ssl_st* ssl, char* buf, int len);

// Waits until fd is readable, in slices of at most 100 ms so that a silent peer cannot keep a worker past
// server_stop; false when the engine stops first (ctx may be null: no engine to watch), the descriptor
// fails or deadline passes (a time on steady_now_ms's clock; 0 for none).
bool wait_readable(const server_context* ctx, int fd, int64_t deadline);

// When a request whose first byte is awaited from now must have arrived whole, head and body: now plus
// request_timeout, on steady_now_ms's clock; 0 when request_timeout is 0 (no limit).
int64_t request_deadline(const server_context* ctx);

// Reads into buf until a complete head is there, the peer closes, an error occurs, the buffer is full,
// the deadline passes (0: none) or the engine stops. Returns the head length (request_head_length of
// what was read).
int read_request_head(server_context* ctx, int sock, ssl_st* ssl, char* buf, int size, int* data_len,
                      int64_t deadline);

// What conn_printf would write, formatted into out instead of sent: at most FORMATTED_WRITE_LIMIT bytes
// (a longer text is cut and the cut logged). The length, or 0 when formatting failed (logged).
enum { FORMATTED_WRITE_LIMIT = 511 };
int format_for_connection(client_connection* conn, char (&out)[FORMATTED_WRITE_LIMIT + 1], const char* format,
                          ...) __attribute__((format(printf, 3, 4)));
int vformat_for_connection(client_connection* conn, char (&out)[FORMATTED_WRITE_LIMIT + 1],
                           const char* format, va_list ap);

// Copies the request body to the file, socket or TLS stream; answers 411, 417 or 577 on failure.
// true when the whole body was copied.
bool forward_request_body(client_connection* conn, FILE* fp, int sock, ssl_st* ssl);

// The connection's socket, or -1 once it was closed or taken.
int connection_socket(const client_connection* conn);

// A new connection's record (zeroed), for the socket accepted as client: null when no memory is left.
client_connection* new_connection(server_context* ctx, const socket_record* client, int32_t caller_verdict);
// Grows the connection's buffer to size bytes, keeping what it holds; false when no memory was left.
bool grow_connection_buffer(client_connection* conn, int32_t size);
// Ends the connection: its proxy peer and TLS stream go, its socket is closed gracefully unless it was
// closed or taken already, its body gives its room back, and the record is freed. Its owner only.
void close_connection(client_connection* conn);
// Closes a socket gracefully: our end first, then what the client still sent is dropped, so that the
// close does not reset a connection whose client has not read what it was sent. Any thread that owns it.
void close_socket_gracefully(int sock);
