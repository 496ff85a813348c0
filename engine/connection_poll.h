// A handler's read of a client's bytes: whole chunks instead of one byte per call, with the byte stream's
// results, so that a peer that went away is noticed at its first read. Called only by the thread serving
// the connection, like every connection entry point.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/byte_stream.h"
#include "engine/engine.h"

// Up to length bytes from the connection into destination. First come the bytes that arrived with the
// request beyond its head and not yet handed out (these alone, without touching the socket); then one
// read of the socket, or of the TLS stream when the connection has one, after waiting at most timeout_ms
// for it to become readable (0: no wait). Switches the socket to non-blocking mode; it stays so.
// Returns the bytes delivered (> 0), or as any read of a byte stream: STREAM_WAIT when nothing arrived
// in time, STREAM_END at the client's end of stream, STREAM_FAILED on an error or once the socket is
// closed. Delivered bytes count as consumed body bytes, as conn_read_body counts them, so that no byte
// is delivered twice; mixing it with conn_poll_byte on one connection would skip some of the bytes that
// came with the head.
int64_t conn_poll_bytes(client_connection* connection, void* destination, size_t length, int timeout_ms);
