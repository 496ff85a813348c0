// Refusals logged at a bounded rate. A second begins at the first refusal after the last one ended; it
// names up to REFUSAL_LOG_LINES_PER_SECOND refusals and counts the rest, which one line tells when the
// second is over (at the next refusal, or when a timer of the first loop's dispatcher fires).
// Every record (refusals at accept, suspicious paths, the front's lines) is shared by the loops and the
// pool under its own lock; its timer and task belong to the first loop.
#include "engine/refusal_log.h"

#include <arpa/inet.h>

#include <limits>

#include "engine/error_log.h"

namespace {

// The count line of a refusal at accept, by its reason.
const char* const kAcceptCounts[] = {
    "accept_new_connection: %lld more connections were refused by the access list",
    "accept_new_connection: %lld more connections of other accounts were refused",
};

const char kSuspiciousPathCount[] = "%lld more suspicious paths were rejected";
const char kForeignOriginCount[] = "%lld more requests of a foreign origin were refused";
const char kRequestTraceCount[] = "%lld more requests were not traced";

bool period_over(const refusal_log* log, int64_t now_ms) {
    return now_ms - log->period_start_ms >= REFUSAL_LOG_PERIOD_MS;
}

// One line to the engine's log (the handler's EVENT_LOG without a client) at level.
void write_line(server_context* ctx, int32_t level, const char* format, long long count) {
    client_connection* logging = logging_connection(ctx);
    logging->request.log_level = level;
    log_error(logging, format, count);
    logging->request.log_level = LOG_LEVEL_ERROR;
}

// The count line of a second that is over, in count_format (its one argument the count).
void flush_counted(server_context* ctx, refusal_log* log, const char* count_format, int32_t level,
                   int64_t now_ms) {
    if (log->unlogged == 0 || !period_over(log, now_ms)) return;
    write_line(ctx, level, count_format, static_cast<long long>(log->unlogged));
    log->unlogged = 0;
}

// Counts one refusal: true when the second has room for its own line, which the caller writes. A second
// that is over is told first.
bool admit_line(server_context* ctx, refusal_log* log, const char* count_format, int32_t level,
                int64_t now_ms) {
    if (log->lines == 0 || period_over(log, now_ms)) {
        flush_counted(ctx, log, count_format, level, now_ms);
        log->period_start_ms = now_ms;
        log->lines = 0;
    }
    if (log->lines >= REFUSAL_LOG_LINES_PER_SECOND) {
        ++log->unlogged;
        return false;
    }
    ++log->lines;
    return true;
}

// On the first loop: the count of a record's second, once it is over.
void on_limited_flush(void* data) {
    limited_log* log = static_cast<limited_log*>(data);
    std::lock_guard<std::mutex> guard(log->lock);
    flush_counted(log->ctx, &log->counts, log->count_format, log->level,
                  dispatcher_now(&log->ctx->loops[0].loop));
}

// On the first loop, posted by the thread whose line was the first its second counted.
void on_limited_arm(void* data) {
    limited_log* log = static_cast<limited_log*>(data);
    std::lock_guard<std::mutex> guard(log->lock);
    const int64_t due = refusal_log_due_ms(&log->counts);
    if (due >= 0) dispatcher_arm(&log->ctx->loops[0].loop, &log->flush, due);
}

// A second that began to count lines it does not write gets the first loop's timer for its count line.
// Under the record's lock.
void arm_when_counting(limited_log* log) {
    if (log->counts.unlogged != 1) return;
    log->arm.run = on_limited_arm;
    log->arm.data = log;
    dispatcher_post(&log->ctx->loops[0].loop, &log->arm);
}

// Counts one line of a record; true when it may be written. Under the record's lock.
bool admit_limited(limited_log* log, int64_t now_ms) {
    if (admit_line(log->ctx, &log->counts, log->count_format, log->level, now_ms)) return true;
    arm_when_counting(log);
    return false;
}

void open_limited(limited_log* log, server_context* ctx, const char* count_format, int32_t level) {
    log->ctx = ctx;
    log->count_format = count_format;
    log->level = level;
    log->flush.fire = on_limited_flush;
    log->flush.data = log;
    log->flush.slack_ms = REFUSAL_LOG_FLUSH_SLACK_MS;
}

void close_limited(limited_log* log) {
    if (log->ctx == nullptr) return;
    std::lock_guard<std::mutex> guard(log->lock);
    dispatcher_cancel(&log->ctx->loops[0].loop, &log->flush);
    flush_counted(log->ctx, &log->counts, log->count_format, log->level,
                  std::numeric_limits<int64_t>::max() / 2);
}

}  // namespace

void limited_logs_open(server_context* ctx) {
    open_limited(&ctx->access_list_refusals, ctx, kAcceptCounts[REFUSAL_ACCESS_LIST], LOG_LEVEL_ERROR);
    ctx->access_list_refusals.counts.reason = REFUSAL_ACCESS_LIST;
    open_limited(&ctx->caller_refusals, ctx, kAcceptCounts[REFUSAL_CALLER], LOG_LEVEL_ERROR);
    ctx->caller_refusals.counts.reason = REFUSAL_CALLER;
    open_limited(&ctx->suspicious_paths, ctx, kSuspiciousPathCount, LOG_LEVEL_ERROR);
    open_limited(&ctx->foreign_origins, ctx, kForeignOriginCount, LOG_LEVEL_ERROR);
    open_limited(&ctx->request_traces, ctx, kRequestTraceCount, LOG_LEVEL_DEBUG);
}

void flush_refusal_log(server_context* ctx, refusal_log* log, int64_t now_ms) {
    flush_counted(ctx, log, kAcceptCounts[log->reason], LOG_LEVEL_ERROR, now_ms);
}

void log_refusal(server_context* ctx, refusal_log* log, const socket_address* remote, int64_t now_ms) {
    if (!admit_line(ctx, log, kAcceptCounts[log->reason], LOG_LEVEL_ERROR, now_ms)) return;
    char ip[16];
    format_ipv4(ntohl(remote->sin.sin_addr.s_addr), ip, sizeof(ip));
    if (log->reason == REFUSAL_CALLER) {
        log_error(logging_connection(ctx), "%s: the process at %s:%u runs as another account: refused",
                  "accept_new_connection", ip, static_cast<unsigned>(ntohs(remote->sin.sin_port)));
    } else {
        log_error(logging_connection(ctx), "%s: %s is not allowed to connect", "accept_new_connection", ip);
    }
}

void log_refusal_at_accept(server_context* ctx, int32_t reason, const socket_address* remote,
                           int64_t now_ms) {
    limited_log& log = reason == REFUSAL_CALLER ? ctx->caller_refusals : ctx->access_list_refusals;
    std::lock_guard<std::mutex> guard(log.lock);
    log_refusal(ctx, &log.counts, remote, now_ms);
    arm_when_counting(&log);
}

void log_suspicious_path(server_context* ctx, const char* path, int64_t now_ms) {
    limited_log& log = ctx->suspicious_paths;
    std::lock_guard<std::mutex> guard(log.lock);
    if (admit_limited(&log, now_ms))
        log_error(logging_connection(ctx), "Rejecting suspicious path: [%s]", path);
}

void log_limited(limited_log* log, const char* line, int64_t now_ms) {
    std::lock_guard<std::mutex> guard(log->lock);
    if (!admit_limited(log, now_ms)) return;
    client_connection* logging = logging_connection(log->ctx);
    logging->request.log_level = log->level;
    log_error(logging, "%s", line);
    logging->request.log_level = LOG_LEVEL_ERROR;
}

void conn_log_limited(client_connection* connection, int32_t kind, const char* line) {
    server_context* ctx = connection->ctx;
    limited_log* log = kind == LIMITED_REQUEST_TRACE ? &ctx->request_traces : &ctx->foreign_origins;
    log_limited(log, line, steady_now_ms());
}

int64_t refusal_log_due_ms(const refusal_log* log) {
    return log->unlogged > 0 ? log->period_start_ms + REFUSAL_LOG_PERIOD_MS : -1;
}

void close_limited_logs(server_context* ctx) {
    close_limited(&ctx->access_list_refusals);
    close_limited(&ctx->caller_refusals);
    close_limited(&ctx->suspicious_paths);
    close_limited(&ctx->foreign_origins);
    close_limited(&ctx->request_traces);
}
