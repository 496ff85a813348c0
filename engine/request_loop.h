// The life of one accepted connection on its worker: read, parse and answer requests until the
// connection is not to be kept. Runs on the worker thread that took the socket.
#pragma once

#include "engine/context.h"

// Serves requests on the connection until it ends (keep-alive rules, peer closed, engine stopping).
void serve_connection(client_connection* conn);

// The part of serving a parsed request that follows the parse: URI decoding, normalisation, the request
// handler, then the engine's own handling.
void dispatch_request(client_connection* conn);
