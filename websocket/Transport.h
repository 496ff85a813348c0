// The byte stream a web socket connection runs over once its handshake is answered: the socket taken
// from the engine, plain or through its TLS stream. Non-blocking, owned and used by the thread of the
// web socket loop that serves the connection.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>

struct client_connection;

class WebSocketTransport {
  public:
    // Each transport is one open web socket, from the take of its socket to its close (TrafficCounters).
    WebSocketTransport();
    virtual ~WebSocketTransport();
    WebSocketTransport(const WebSocketTransport&) = delete;
    WebSocketTransport& operator=(const WebSocketTransport&) = delete;

    // Bytes into buffer: the count (> 0), 0 when nothing more is there for now, -1 at the peer's end of
    // stream or on a broken connection.
    virtual ssize_t receive(char* buffer, size_t size) = 0;
    // Bytes of data taken (> 0), 0 when the socket takes nothing now, -1 on a broken connection. After a
    // 0 the next send begins with the same bytes.
    virtual ssize_t send(const char* data, size_t size) = 0;
    // Bytes already received that the socket's readiness does not show (a TLS stream's decrypted rest).
    virtual bool pending() const = 0;
    // The descriptor to watch for readiness.
    virtual int descriptor() const = 0;
    // Ends the connection (the descriptor is closed); later calls fail.
    virtual void close() = 0;

    // Whether the peer is still there: a zero-length send fails once it has reset the connection.
    bool peerPresent() const;
};

// Takes the connection's socket (and its TLS stream) from the engine: null when it was closed already,
// or when it is a TLS connection and this build has no TLS transport.
std::unique_ptr<WebSocketTransport> takeTransport(client_connection* connection);
