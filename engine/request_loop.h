// The steps of one request, wherever it is served (its loop, or the pool for one that may wait): reading
// the request out of its head, preparing its URI, dispatching it (the handler first, then the engine's own
// handling) and finishing it (the access line, its body let go, whether the connection is kept). And the
// pool's side: the request a worker serves.
#pragma once

#include "engine/context.h"

// Clears what the connection's last request left, before the next one is read.
void reset_request_state(client_connection* conn);

enum request_reading {
    REQUEST_PARSED,      // parsed: the request goes on to be dispatched
    REQUEST_ANSWERED,    // answered from its head alone (413, 400, 505): it is finished as it is
    REQUEST_UNREADABLE,  // no whole head came (the client's end, the deadline): ended without a reply
};
// Reads the request at the start of the buffer, its head whole there (request_len) or filling the
// buffer: lends it the raw copy (conn->raw_copy), parses it, and answers what the engine answers from
// the head alone.
request_reading read_request(client_connection* conn);

// Splits the query off the URI, decodes and normalises it; false when the URI cannot be decoded (then
// answered with 400).
bool prepare_uri(client_connection* conn);

// The part of serving a parsed request that follows prepare_uri: the handler's screening of the head,
// the body, the request handler, then the engine's own handling. true when the request was served; false
// when its body is still to be collected.
bool dispatch_request(client_connection* conn);

// Once the request was answered: its access line (log_on_finish), its body let go, and whether the
// connection is kept. When kept (true), the bytes of the next request move to the front of the buffer
// and its deadline is set.
bool finish_request(client_connection* conn);

enum serve_result {
    SERVE_DONE,  // the connection ends: the caller closes it
    SERVE_IDLE,  // kept alive: the caller hands it back to its loop for its next request
    SERVE_BODY,  // a screened head whose body is still to come: the caller hands it back to collect it
    // answered, and its reply is still queued: the caller hands it back, and its loop sends the rest and
    // finishes the request
    SERVE_REPLYING,
};
// A worker's request: serves the request whose head is in the buffer (a TLS connection just through its
// handshake reads what is there first). A connection whose head was screened before (conn->head_screened,
// its body collected) goes on with that request. A proxied connection is read with waits and stays with
// its worker until it ends.
serve_result serve_connection(client_connection* conn);
