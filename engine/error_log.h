// Error replies, the error log and the access log. Every error reply and every log line is offered to
// the request handler first (EVENT_ERROR_REPLY, EVENT_LOG). Called on the thread that owns the
// connection; the log files are opened, written and closed per line without a lock.
#pragma once

#include "engine/context.h"

// Calls the context's request handler; null when the context has none.
void* call_request_handler(client_connection* conn, int32_t event);

// The record engine messages are logged through when no client connection is involved (start-up,
// accepting): no request and remote address 0. One per thread, bound to ctx on each call.
client_connection* logging_connection(server_context* ctx);

void log_error(client_connection* conn, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Records status, offers the reply to the handler and, unless it took it, sends a text/plain reply whose
// body is "Error <status>: <reason>", a line feed and the formatted text (empty for 1xx, 204 and 304).
void reply_error(client_connection* conn, int status, const char* reason, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
// The same with extra header lines (each ending in "\r\n") placed after Content-Type.
void reply_error_with_headers(client_connection* conn, int status, const char* reason, const char* headers,
                              const char* format, ...) __attribute__((format(printf, 5, 6)));

// "keep-alive" when the connection will be kept after this request, else "close".
const char* connection_header_value(const client_connection* conn);
// true when the engine keeps the connection open after this request: keep-alive is enabled and wanted,
// and no unread request body is left on the connection.
bool should_keep_alive(const client_connection* conn);

// One line for the served request in access_log_file, when that option is set.
void write_access_log(client_connection* conn);

// Dotted form of a host-order IPv4 address into buf (at least 16 bytes).
const char* format_ipv4(uint32_t host_order_ip, char* buf, size_t size);
