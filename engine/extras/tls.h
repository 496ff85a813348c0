// TLS through libssl and libcrypto loaded at run time by name ("libssl.so.3", "libcrypto.so.3"): the
// server context of an engine, server streams for "s" ports and client streams for the proxy. The
// libraries lock for themselves; the table of their entry points is filled once under a lock and only
// read afterwards, so every function here may run on any engine thread.
#pragma once

#include "engine/context.h"

// Makes stream, on its connected socket, a TLS client stream, handshake done, the peer's certificate
// checked against the system's trusted authorities and host (a DNS name or an IP address). false on
// failure (logged; the stream is left plain).
bool tls_connect_stream(client_connection* conn, byte_stream* stream, const char* host);
