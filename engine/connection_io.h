// Connection I/O below the entry points of engine.h: a connection's record made and ended, reads of its
// stream that wait (for a worker), reading a request head, and copying a request body to where a handler
// sends it. Used only on the thread that owns the connection.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "engine/context.h"

// Waits until fd is readable, in slices of at most 100 ms so that a silent peer cannot keep a worker past
// server_stop; false when the engine stops first (ctx may be null: no engine to watch), the descriptor
// fails or deadline passes (a time on steady_now_ms's clock; 0 for none).
bool wait_readable(const server_context* ctx, int fd, int64_t deadline);

// The most bytes a request's buffer holds (max_request_size; 0 when it is not positive): its head, and
// the body bytes and next requests that came with it.
int32_t request_buffer_size(const server_context* ctx);

// When a request whose first byte is awaited from now must have arrived whole, head and body: now plus
// request_timeout, on steady_now_ms's clock; 0 when request_timeout is 0 (no limit).
int64_t request_deadline(const server_context* ctx);

// One read of the connection's stream, waiting while nothing is there until the deadline (a time on
// steady_now_ms's clock; 0 for none) or the engine's stop: bytes, STREAM_END, STREAM_FAILED, or
// STREAM_WAIT when nothing came in time.
int64_t receive_before(client_connection* conn, void* destination, int64_t length, int64_t deadline);

// Reads into the connection's buffer until a complete head is there, the peer closes, an error occurs,
// the buffer is full, the deadline passes (0: none) or the engine stops; each read's bytes go to the
// connection's head scan. Returns the head length (the scan's verdict on what was read).
int read_request_head(client_connection* conn, int64_t deadline);

// What conn_printf would write, formatted into out instead of sent: at most FORMATTED_WRITE_LIMIT bytes
// (a longer text is cut and the cut logged). The length, or 0 when formatting failed (logged).
enum { FORMATTED_WRITE_LIMIT = 511 };
int format_for_connection(client_connection* conn, char (&out)[FORMATTED_WRITE_LIMIT + 1], const char* format,
                          ...) __attribute__((format(printf, 3, 4)));
int vformat_for_connection(client_connection* conn, char (&out)[FORMATTED_WRITE_LIMIT + 1],
                           const char* format, va_list ap);

// Where a request body is copied: true when all length bytes were written to target.
using body_writer = bool (*)(void* target, const char* bytes, int64_t length);
// The writer for a FILE (a CGI program's input, the file a PUT stores), and for a byte_stream (the
// proxy's peer).
bool write_to_file(void* file, const char* bytes, int64_t length);
bool write_to_stream(void* stream, const char* bytes, int64_t length);
// Copies the request body through write; answers 411, 417 or 577 on failure. true when the whole body
// was copied.
bool forward_request_body(client_connection* conn, body_writer write, void* target);

// The connection's socket, or -1 once it was closed or taken.
int connection_socket(const client_connection* conn);

// A new connection's record (zeroed), for the socket accepted as client: null when no memory is left.
client_connection* new_connection(server_context* ctx, int sock, const connection_link* client,
                                  int32_t caller_verdict);
// Grows the connection's buffer to size bytes, keeping what it holds; false when no memory was left.
bool grow_connection_buffer(client_connection* conn, int32_t size);
// Ends the connection: its proxy peer and TLS stream go, its socket is closed gracefully unless it was
// closed or taken already, its body gives its room back, and the record is freed. Its owner only.
void close_connection(client_connection* conn);
