// The byte stream a web socket connection runs over once its handshake is answered: the engine's stream
// of the connection (engine/byte_stream.h), plain or TLS, taken from the engine with its socket and read
// and written with the stream's results. Non-blocking, owned and used by the thread of the web socket
// loop that serves the connection.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>

#include "engine/byte_stream.h"

struct client_connection;

class WebSocketTransport {
  public:
    // Each transport is one open web socket, from the take of its socket to its close (TrafficCounters).
    WebSocketTransport();
    virtual ~WebSocketTransport();
    WebSocketTransport(const WebSocketTransport&) = delete;
    WebSocketTransport& operator=(const WebSocketTransport&) = delete;

    // Bytes into buffer (> 0), or as the byte stream says it: STREAM_WAIT when nothing more is there for
    // now, STREAM_END at the peer's end of stream, STREAM_FAILED on a broken connection.
    virtual ssize_t receive(char* buffer, size_t size) = 0;
    // Bytes of data taken (> 0), STREAM_WAIT when the socket takes nothing now, STREAM_FAILED on a broken
    // connection. After STREAM_WAIT the next send begins with the same bytes.
    virtual ssize_t send(const char* data, size_t size) = 0;
    // Bytes already received that the socket's readiness does not show (a TLS stream's decrypted rest).
    virtual bool pending() const = 0;
    // The descriptor to watch for readiness.
    virtual int descriptor() const = 0;
    // Ends the connection at once (the descriptor is closed); later calls fail.
    virtual void close() = 0;

    // Whether the peer is still there (stream_peer_present).
    bool peerPresent() const;
};

// Takes the connection's stream from the engine: null when it was closed already.
std::unique_ptr<WebSocketTransport> takeTransport(client_connection* connection);
