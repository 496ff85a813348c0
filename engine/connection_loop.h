// The connection loops' threads: how many there are by default, a loop's run until the stop (accepting
// meanwhile), and its finish, which closes what it holds and runs what was posted to it once every worker
// and every other loop is done; the first loop then closes the listeners.
#pragma once

#include "engine/context.h"

// Descriptors of the limit there must be for each loop of the default count.
enum { DESCRIPTORS_PER_LOOP = 64 };
// The cores the process may run on, fewer when the descriptor limit is below DESCRIPTORS_PER_LOOP for
// each, at least 1: the number of loops unless num_loops says otherwise.
int32_t default_loop_count();

// The thread of a loop (arg: its connection_loop).
void* connection_loop_thread(void* arg);
