// The forwarding proxy of "p" ports: outbound connections (conn_connect) and the relay of one request
// and its reply. A CONNECT forwards nothing itself: it opens a TLS link to the named host and port,
// answers "HTTP/1.1 200 OK", and the client connection keeps the link for its later absolute-form
// requests to that host and port (an "https://" URI also asks for TLS). Runs on the worker owning the
// client connection.
#pragma once

#include "engine/context.h"

// An outbound connection to host:port (TLS when use_tls; the peer's certificate is checked), as a
// connection record without request buffer. Null on failure (logged).
client_connection* conn_connect(client_connection* conn, const char* host, int port, bool use_tls);

// Where an absolute-form request URI points: after an optional "http://" or "https://", "host:port/..."
// or "host/..." (port 80). path is the rest of the URI from its "/" on ("" when there is none, as for
// CONNECT host:port). false when the URI yields no host.
struct proxy_target {
    char host[1025];
    int port;
    const char* path;
};
bool parse_proxy_target(const char* uri, proxy_target* target);
