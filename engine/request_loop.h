// The requests of one connection on its worker: parse and answer those whose heads have arrived, until
// the connection is not to be kept or waits for its next head. Runs on the worker that took the socket.
#pragma once

#include "engine/context.h"

enum serve_result {
    SERVE_DONE,  // the connection ends: the caller closes it
    SERVE_IDLE,  // kept alive and the next head has not (wholly) arrived: the caller hands it back
    SERVE_BODY,  // a screened head whose body is still to come: the caller hands it back to collect it
};
// Serves requests on the connection, starting with the conn->data_len bytes already in its buffer, for
// as long as their heads (and the bodies of screened heads) are there. A connection whose head was
// screened before (conn->head_screened, its body collected) goes on with that request. A proxied
// connection is read with waits and stays with its worker until it ends.
serve_result serve_connection(client_connection* conn);

// The part of serving a parsed request that follows the parse: URI decoding, normalisation, the
// handler's screening of the head, the body, the request handler, then the engine's own handling.
// true when the request was served; false when its body is still to be collected.
bool dispatch_request(client_connection* conn);
