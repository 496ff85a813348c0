// The log of connections the access list refuses at accept, at a bounded rate: any local account can
// connect as fast as it likes from a loopback address the list refuses, so a line per refusal would
// let it fill the disk. Each second takes REFUSAL_LOG_LINES_PER_SECOND lines; the refusals past them are
// counted and told in one line once that second is over. Plain record, accept thread only.
#pragma once

#include <cstdint>

#include "engine/context.h"

// Lines naming a refused client that one second may hold; the rest of that second is only counted.
enum { REFUSAL_LOG_LINES_PER_SECOND = 10 };
// The length of one such second.
enum { REFUSAL_LOG_PERIOD_MS = 1000 };

struct refusal_log {
    int64_t period_start_ms = 0;  // when the current second began (at its first refusal)
    int32_t lines = 0;            // lines written in it
    int64_t unlogged = 0;         // refusals counted in it and not told yet
};

// Records one refusal of the client at remote: its own line while the second has room, else a count.
// A second that is over is told first.
void log_refusal(server_context* ctx, refusal_log* log, const socket_address* remote, int64_t now_ms);

// Writes the line of a second that is over and counted refusals it did not name.
void flush_refusal_log(server_context* ctx, refusal_log* log, int64_t now_ms);

// When flush_refusal_log has a line to write (-1: none is waiting), so the accept thread arms a timer for it
// even when no other refusal comes.
int64_t refusal_log_due_ms(const refusal_log* log);
