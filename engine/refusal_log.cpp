// Refusals logged at a bounded rate. A second begins at the first refusal after the last one ended; it
// names up to REFUSAL_LOG_LINES_PER_SECOND refusals and counts the rest, which one line tells when the
// second is over (at the next refusal, or when a timer of the connection thread's dispatcher fires).
// The access list's record is the accept thread's own; the suspicious paths' record is shared by the
// workers under its lock, and its timer and task belong to the connection thread.
#include "engine/refusal_log.h"

#include <arpa/inet.h>

#include <limits>

#include "engine/error_log.h"

namespace {

const char kAccessListCount[] =
    "accept_new_connection: %lld more connections were refused by the access list";
const char kSuspiciousPathCount[] = "%lld more suspicious paths were rejected";

bool period_over(const refusal_log* log, int64_t now_ms) {
    return now_ms - log->period_start_ms >= REFUSAL_LOG_PERIOD_MS;
}

// The count line of a second that is over, in count_format (its one argument the count).
void flush_counted(server_context* ctx, refusal_log* log, const char* count_format, int64_t now_ms) {
    if (log->unlogged == 0 || !period_over(log, now_ms)) return;
    log_error(logging_connection(ctx), count_format, static_cast<long long>(log->unlogged));
    log->unlogged = 0;
}

// Counts one refusal: true when the second has room for its own line, which the caller writes. A second
// that is over is told first.
bool admit_line(server_context* ctx, refusal_log* log, const char* count_format, int64_t now_ms) {
    if (log->lines == 0 || period_over(log, now_ms)) {
        flush_counted(ctx, log, count_format, now_ms);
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

// On the connection thread: the count of the suspicious paths' second, once it is over.
void on_suspicious_path_flush(void* data) {
    server_context* ctx = static_cast<server_context*>(data);
    std::lock_guard<std::mutex> guard(ctx->suspicious_paths.lock);
    flush_counted(ctx, &ctx->suspicious_paths.counts, kSuspiciousPathCount, steady_now_ms());
}

// On the connection thread, posted by the worker whose rejection was the first its second counted.
void on_suspicious_path_arm(void* data) {
    server_context* ctx = static_cast<server_context*>(data);
    suspicious_path_log& log = ctx->suspicious_paths;
    std::lock_guard<std::mutex> guard(log.lock);
    const int64_t due = refusal_log_due_ms(&log.counts);
    if (due < 0 || (timer_armed(&log.flush) && log.flush.due_ms == due)) return;
    log.flush.fire = on_suspicious_path_flush;
    log.flush.data = ctx;
    dispatcher_arm(&ctx->loop, &log.flush, due);
}

}  // namespace

void flush_refusal_log(server_context* ctx, refusal_log* log, int64_t now_ms) {
    flush_counted(ctx, log, kAccessListCount, now_ms);
}

void log_refusal(server_context* ctx, refusal_log* log, const socket_address* remote, int64_t now_ms) {
    if (!admit_line(ctx, log, kAccessListCount, now_ms)) return;
    char ip[16];
    log_error(logging_connection(ctx), "%s: %s is not allowed to connect", "accept_new_connection",
              format_ipv4(ntohl(remote->sin.sin_addr.s_addr), ip, sizeof(ip)));
}

void log_suspicious_path(server_context* ctx, const char* path, int64_t now_ms) {
    suspicious_path_log& log = ctx->suspicious_paths;
    std::lock_guard<std::mutex> guard(log.lock);
    if (admit_line(ctx, &log.counts, kSuspiciousPathCount, now_ms)) {
        log_error(logging_connection(ctx), "Rejecting suspicious path: [%s]", path);
        return;
    }
    if (log.counts.unlogged == 1) {
        log.arm.run = on_suspicious_path_arm;
        log.arm.data = ctx;
        dispatcher_post(&ctx->loop, &log.arm);
    }
}

void close_suspicious_path_log(server_context* ctx) {
    suspicious_path_log& log = ctx->suspicious_paths;
    std::lock_guard<std::mutex> guard(log.lock);
    dispatcher_cancel(&ctx->loop, &log.flush);
    flush_counted(ctx, &log.counts, kSuspiciousPathCount, std::numeric_limits<int64_t>::max() / 2);
}

int64_t refusal_log_due_ms(const refusal_log* log) {
    return log->unlogged > 0 ? log->period_start_ms + REFUSAL_LOG_PERIOD_MS : -1;
}
