// The access list's refusals, logged at a bounded rate. A second begins at the first refusal after the
// last one ended; it names up to REFUSAL_LOG_LINES_PER_SECOND clients and counts the rest, which one
// line tells when the second is over (at the next refusal, or when the accept thread's timer for it fires).
// Runs on the accept thread only; the record is that thread's own.
#include "engine/refusal_log.h"

#include <arpa/inet.h>

#include "engine/error_log.h"

namespace {

bool period_over(const refusal_log* log, int64_t now_ms) {
    return now_ms - log->period_start_ms >= REFUSAL_LOG_PERIOD_MS;
}

}  // namespace

void flush_refusal_log(server_context* ctx, refusal_log* log, int64_t now_ms) {
    if (log->unlogged == 0 || !period_over(log, now_ms)) return;
    log_error(logging_connection(ctx), "%s: %lld more connections were refused by the access list",
              "accept_new_connection", static_cast<long long>(log->unlogged));
    log->unlogged = 0;
}

void log_refusal(server_context* ctx, refusal_log* log, const socket_address* remote, int64_t now_ms) {
    if (log->lines == 0 || period_over(log, now_ms)) {
        flush_refusal_log(ctx, log, now_ms);
        log->period_start_ms = now_ms;
        log->lines = 0;
    }
    if (log->lines >= REFUSAL_LOG_LINES_PER_SECOND) {
        ++log->unlogged;
        return;
    }
    ++log->lines;
    char ip[16];
    log_error(logging_connection(ctx), "%s: %s is not allowed to connect", "accept_new_connection",
              format_ipv4(ntohl(remote->sin.sin_addr.s_addr), ip, sizeof(ip)));
}

int64_t refusal_log_due_ms(const refusal_log* log) {
    return log->unlogged > 0 ? log->period_start_ms + REFUSAL_LOG_PERIOD_MS : -1;
}
