// Ending a reply that carries no Content-Length (Digest challenge, PUT, CGI and SSI replies): the client
// can only see its end when the connection closes. Runs on the worker owning the connection.
#include "engine/unframed_reply.h"

#include <sys/socket.h>

#include "engine/connection_io.h"
#include "engine/error_log.h"

void end_unframed_reply(client_connection* conn) {
    if (!should_keep_alive(conn)) return;  // the connection closes after this request anyway
    const int sock = connection_socket(conn);
    if (sock >= 0) shutdown(sock, SHUT_WR);
}
