// The logs of refusals any local account can cause as fast as it likes, at a bounded rate, so that a
// line per refusal cannot fill the disk: the connections refused at accept (by the access list, or
// because their caller runs as another account), the request paths file serving rejects for a
// suspicious ending, and the front's lines about clients (conn_log_limited: foreign origins, request
// traces). Any loop or pool thread, under each record's lock. One scheme for all: each second takes
// REFUSAL_LOG_LINES_PER_SECOND lines; the refusals past them are counted and told in one line once
// that second is over.
#pragma once

#include <cstdint>

#include "engine/context.h"

// Lines naming a refused client that one second may hold; the rest of that second is only counted.
enum { REFUSAL_LOG_LINES_PER_SECOND = 10 };
// The length of one such second.
enum { REFUSAL_LOG_PERIOD_MS = 1000 };
// How late the line of a second's count may come: the slack of the timer that tells it, which is armed
// again at every refusal counted and, within that slack, stays where it is.
enum { REFUSAL_LOG_FLUSH_SLACK_MS = 100 };

// What a connection refused at accept was refused for.
enum { REFUSAL_ACCESS_LIST = 0, REFUSAL_CALLER = 1 };

// Gives the records their texts and levels; at the engine's start, before any thread runs.
void limited_logs_open(server_context* ctx);

// Records one refusal at accept (reason: REFUSAL_*) of the client at remote in the process's record for
// it: its own line while the second has room, else a count, told by the first loop's timer once the
// second is over. Any loop.
void log_refusal_at_accept(server_context* ctx, int32_t reason, const socket_address* remote, int64_t now_ms);

// The scheme on one record, for the caller's own thread: records one refusal (its own line while the
// second has room, else a count; a second that is over is told first), writes the line of a second that
// is over, and says when that line is due (-1: none is waiting).
void log_refusal(server_context* ctx, refusal_log* log, const socket_address* remote, int64_t now_ms);
void flush_refusal_log(server_context* ctx, refusal_log* log, int64_t now_ms);
int64_t refusal_log_due_ms(const refusal_log* log);

// Records one rejected path (in the form native_path gives it): "Rejecting suspicious path: [PATH]"
// while the second has room, else a count, told as "N more suspicious paths were rejected" once the
// second is over. Any worker thread.
void log_suspicious_path(server_context* ctx, const char* path, int64_t now_ms);

// Writes line through log's scheme: its own line while the second has room, else counted. Any worker.
void log_limited(limited_log* log, const char* line, int64_t now_ms);

// At the engine's stop, once no other engine thread runs: each record tells a count still waiting.
void close_limited_logs(server_context* ctx);
