// Ending a reply that carries no Content-Length (a redirect, the Digest challenge, PUT, CGI and SSI
// replies): the client can only see its end when the connection closes. Runs on the worker owning the
// connection.
#include "engine/unframed_reply.h"

#include "engine/engine.h"

void end_unframed_reply(client_connection* conn) {
    conn_end_after_reply(conn);
}
