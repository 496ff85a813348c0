// The logs of refusals any local account can cause as fast as it likes, at a bounded rate, so that a
// line per refusal cannot fill the disk: the connections the access list refuses at accept (from a
// loopback address the list refuses; accept thread only) and the request paths file serving rejects for
// a suspicious ending (any worker, under the record's lock). Each second takes
// REFUSAL_LOG_LINES_PER_SECOND lines; the refusals past them are counted and told in one line once
// that second is over.
#pragma once

#include <cstdint>

#include "engine/context.h"

// Lines naming a refused client that one second may hold; the rest of that second is only counted.
enum { REFUSAL_LOG_LINES_PER_SECOND = 10 };
// The length of one such second.
enum { REFUSAL_LOG_PERIOD_MS = 1000 };

// Records one refusal of the client at remote: its own line while the second has room, else a count.
// A second that is over is told first.
void log_refusal(server_context* ctx, refusal_log* log, const socket_address* remote, int64_t now_ms);

// Writes the line of a second that is over and counted refusals it did not name.
void flush_refusal_log(server_context* ctx, refusal_log* log, int64_t now_ms);

// When flush_refusal_log has a line to write (-1: none is waiting), so the accept thread arms a timer for it
// even when no other refusal comes.
int64_t refusal_log_due_ms(const refusal_log* log);

// Records one rejected path (in the form native_path gives it): "Rejecting suspicious path: [PATH]"
// while the second has room, else a count, told as "N more suspicious paths were rejected" once the
// second is over. Any worker thread.
void log_suspicious_path(server_context* ctx, const char* path, int64_t now_ms);

// At the engine's stop, once no other engine thread runs: tells a count still waiting.
void close_suspicious_path_log(server_context* ctx);
