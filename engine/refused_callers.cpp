// The connections of refused callers, each in a place of a fixed table: watched for input (read and
// dropped) and timed by its loop's dispatcher until the client's end or the linger time,
// whichever comes first. The refusal fits in an empty send buffer, so the one send never waits.
#include "engine/refused_callers.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "engine/connection_io.h"

namespace {

// Reads dropped per readiness call, so that a client that keeps sending cannot hold the thread.
constexpr int kDropReadsPerPass = 16;

void end_held(refused_caller* held) {
    refused_callers* set = held->owner;
    dispatcher_unwatch(set->loop, held->stream.fd);
    dispatcher_cancel(set->loop, &held->linger);
    stream_close(&held->stream);
    --set->count;
    set->ctx->refused_callers_held.fetch_sub(1);
}

void on_held_readable(void* data, uint32_t) {
    auto* held = static_cast<refused_caller*>(data);
    char discard[4096];
    for (int i = 0; i < kDropReadsPerPass; ++i) {
        const int64_t n = stream_receive(&held->stream, discard, sizeof(discard));
        if (n > 0) continue;
        if (n == STREAM_WAIT) return;
        // The client's end, or an error: nothing is left to protect.
        end_held(held);
        return;
    }
}

void on_linger_over(void* data) {
    end_held(static_cast<refused_caller*>(data));
}

// A free place of the table, taken in the process's count; null when the process holds its most.
refused_caller* take_place(refused_callers* set) {
    std::atomic<int32_t>& held_count = set->ctx->refused_callers_held;
    if (held_count.fetch_add(1) >= REFUSED_CALLERS_HELD) {
        held_count.fetch_sub(1);
        return nullptr;
    }
    for (refused_caller& held : set->held) {
        if (held.stream.fd < 0) return &held;
    }
    held_count.fetch_sub(1);
    return nullptr;
}

}  // namespace

void refused_callers_open(refused_callers* set, server_context* ctx, dispatcher* loop) {
    set->ctx = ctx;
    set->loop = loop;
    set->count = 0;
    for (refused_caller& held : set->held) {
        held.owner = set;
        stream_open_plain(&held.stream, -1);
        held.linger.fire = on_linger_over;
        held.linger.data = &held;
    }
}

void refused_callers_close(refused_callers* set) {
    for (refused_caller& held : set->held) {
        if (held.stream.fd >= 0) end_held(&held);
    }
}

void refuse_caller(refused_callers* set, int sock, bool is_tls) {
    server_context* ctx = set->ctx;
    byte_stream stream{};
    stream_open_plain(&stream, sock);
    if (is_tls || ctx->caller_refusal_len == 0) {
        stream_close(&stream);
        return;
    }
    stream_send(&stream, ctx->caller_refusal, ctx->caller_refusal_len);
    refused_caller* held = take_place(set);
    if (held == nullptr) {
        stream_close(&stream);
        return;
    }
    shutdown(sock, SHUT_WR);
    held->stream = stream;
    ++set->count;
    if (dispatcher_arm(set->loop, &held->linger, dispatcher_now(set->loop) + REFUSED_CALLER_LINGER_MS) != 0 ||
        dispatcher_watch(set->loop, sock, DISPATCH_READ, on_held_readable, held) != 0) {
        end_held(held);
    }
}
