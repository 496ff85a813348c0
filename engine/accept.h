// The connection thread: its dispatcher watches the listeners and the waiting set's connections, fires
// their deadlines and takes the connections workers post back. Accepting is here: the access list, the
// caller check, the send time-out, the cap on waiting connections, a pause when descriptors run out, and
// the refusal log's flush.
#pragma once

#include "engine/context.h"

// The connection thread: runs until the engine stops, then closes what it holds, waits for the workers and
// sets the stop state to STOP_ACCEPT_DONE.
void* accept_loop(void* ctx);
