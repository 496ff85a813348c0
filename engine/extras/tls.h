// TLS through libssl and libcrypto loaded at run time by name ("libssl.so.3", "libcrypto.so.3"): the
// server context of an engine, server streams for "s" ports and client streams for the proxy. The
// libraries lock for themselves; the table of their entry points is filled once under a lock and only
// read afterwards, so every function here may run on any engine thread.
#pragma once

#include "engine/context.h"

// A client stream on the connected socket sock, handshake done, the peer's certificate checked against
// the system's trusted authorities and host (a DNS name or an IP address). Null on failure (logged).
ssl_st* tls_connect_stream(client_connection* conn, int sock, const char* host);
