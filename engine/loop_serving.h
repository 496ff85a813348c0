// Requests served by their connection's loop: each whose answer cannot wait (a file, the engine's own
// replies, and the handler's answers it says never wait) is read, answered and written there, without a
// hand-off to another thread; one that may wait goes to the pool with its head. A reply the socket cannot
// take at once waits for room, the connection watched for it until the send time-out, and nothing more is
// read from the connection meanwhile. Runs on the connection's loop.
#pragma once

#include "engine/context.h"

// Serves the requests whose heads are in the connection's buffer, in turn, until one may wait (queued for
// the pool), a reply waits for room, the connection ends (closed), or no whole head is left (then it waits
// for its next one in the set). The connection is its loop's and in none of its lists.
void serve_on_loop(client_connection* conn);

// A request its worker answered and whose reply the socket could not take at once (handed back with it
// queued): the loop sends the rest as the client reads, then finishes the request and serves the next.
void finish_reply_on_loop(client_connection* conn);
