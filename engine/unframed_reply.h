// Ending a reply that carries no Content-Length. Runs on the worker owning the connection.
#pragma once

#include "engine/context.h"

// A reply sent without a length ends only when the connection does: when the connection would stay open
// for another request, its sending side is shut down so that the client sees where the reply ends.
void end_unframed_reply(client_connection* conn);
