// A loop's accepting: it watches the shared listeners, and each connection it takes is screened there (the
// access list, the caller check, the cap on waiting connections, a pause when descriptors run out) and
// stays on the loop for its life.
#pragma once

#include "engine/context.h"

// On the loop's thread, before its dispatcher runs: its acceptor made and the listeners watched.
void start_accepting(connection_loop* home);
// On the loop's thread, after its dispatcher returned at the stop: the listeners unwatched, the refused
// callers it held closed, its acceptor freed.
void stop_accepting(connection_loop* home);
// On the first loop, once every loop has stopped accepting and every worker has ended: closes the
// listeners and the connections still queued, and sets the stop state to STOP_ACCEPT_DONE.
void close_listeners_and_queue(server_context* ctx);
