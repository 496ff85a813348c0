// The connection loops' threads: how many there are by default, a loop's run until the stop, and its
// finish, which closes what it holds and runs what was posted to it once every worker and every other
// loop is done. The first loop runs in accept_loop (accept.cpp), which adds the listeners around this.
#pragma once

#include "engine/context.h"

// Descriptors of the limit there must be for each loop of the default count.
enum { DESCRIPTORS_PER_LOOP = 64 };
// The cores the process may run on, fewer when the descriptor limit is below DESCRIPTORS_PER_LOOP for
// each, at least 1: the number of loops unless num_loops says otherwise.
int32_t default_loop_count();

// The loop thread of every loop but the first (arg: its connection_loop).
void* connection_loop_thread(void* arg);

// Runs the loop's dispatcher until the engine stops.
void run_connection_loop(connection_loop* home);
// After the run: closes the loop's waiting connections, waits until every worker has ended and every
// loop has closed its own, then closes what was posted to this one meanwhile.
void finish_connection_loop(connection_loop* home);
