// Ending a reply that carries no Content-Length. Runs on the worker owning the connection.
#pragma once

#include "engine/context.h"

// A reply sent without a length ends only when the connection does: the connection is closed once the
// request is done, whatever keep-alive would decide.
void end_unframed_reply(client_connection* conn);
