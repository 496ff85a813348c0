// How the process's descriptors are shared out: a reserve at the top of the descriptor limit that only
// new page requests may use, so that web sockets and kept connections, which hold a descriptor for long,
// can never take the page's last one; and the cap on connections waiting for their head. The kernel gives
// out the lowest free descriptor, so a descriptor's number tells how many below it are taken. Any thread.
#pragma once

#include "engine/context.h"

// The soft descriptor limit (INT_MAX when there is none).
int descriptor_limit();
// The first descriptor of the reserve: the limit less a sixteenth of it (at least 8, at most 1024).
int descriptor_reserve_line();
// Whether fd, just made, lies in the reserve: every descriptor below the line was taken when it was made.
bool descriptor_in_reserve(int fd);

// How many connections may wait at once: WAITING_CONNECTIONS_MAX, or half the soft descriptor limit
// when that is lower (never below 16).
int waiting_connections_cap();
