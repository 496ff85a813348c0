// A reply written by its connection's loop, which never waits for a client: what the socket takes at once
// leaves at once, and the rest waits in the connection's reply_output (a copy of the bytes, then the rest
// of a file by a descriptor of its own) until the socket has room again. Plain streams only: the requests
// of a TLS connection are served by the pool. Used by the connection's owner.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/context.h"

// Sends what of data the socket takes now and queues the rest after what already waits; on a pool thread
// (WRITES_BOUNDED) a queue past REPLY_QUEUE_MAX is drained first, waiting as a blocking write would. The
// bytes taken: all of them, unless the connection failed, the client took nothing for the send time-out
// or no memory was left (send_failed is set then).
int64_t reply_output_write(client_connection* conn, const void* data, size_t length);
// The reply goes on with length bytes of the file fd from offset: sent now as far as the socket takes
// them, the rest later from a duplicate of fd (fd stays the caller's). false when the connection failed or
// no duplicate could be made (send_failed is set then; the rest counts as unsent).
bool reply_output_add_file(client_connection* conn, int fd, int64_t offset, int64_t length);
// Whether anything of the reply waits for room in the socket.
bool reply_output_waits(const client_connection* conn);
// On a pool thread: sends what waits, waiting for room, until at most keep bytes are left (0: all).
// false when the connection failed or the client took nothing for the send time-out (send_failed set).
bool reply_output_drain(client_connection* conn, int64_t keep);

enum flush_result {
    FLUSH_DONE,    // all of the reply has left
    FLUSH_WAIT,    // the socket is full: the rest goes once it has room
    FLUSH_FAILED,  // the connection failed, or the file ended before its length (send_failed is set)
};
// Sends what waits as far as the socket takes it.
flush_result reply_output_flush(client_connection* conn);
// The bytes of the reply that are still to go (a failed reply's part that never left).
int64_t reply_output_unsent(const client_connection* conn);
// Drops what waits and frees what the output holds.
void reply_output_clear(client_connection* conn);
