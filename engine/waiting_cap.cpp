// The one cap on waiting connections, for the whole process whichever loop holds them: past it the
// connection nearest its deadline is closed for each new one (then the body waiting longest for room),
// and a new connection in the descriptor reserve closes the kept connection idle longest. Any loop may
// ask. Each set is looked at under its own lock, one at a time, so that the loops never wait for one
// lock of the process; the one taken is marked, taken off its list under its set's lock again, and
// closed by its own loop through a post, since only that loop may touch its watch and its timer.
#include <cstdint>
#include <limits>
#include <mutex>

#include "engine/waiting_set.h"

namespace {

// On the connection's own loop: the cap took it; nothing else is done with it.
void close_shed(void* data) {
    close_taken(static_cast<client_connection*>(data));
}

// p, just taken off its list under its set's lock, goes to its loop to be closed.
void post_shed(client_connection* p) {
    p->returned.run = close_shed;
    p->returned.data = p;
    dispatcher_post(&p->home->loop, &p->returned);
}

int32_t held_count(const server_context* ctx) {
    return ctx->waiting_count.load() + ctx->queued.load();
}

// What a search looks for in a set: the first waiting head or body, the first body waiting for room, or
// the first kept connection idle since it came back. Under the set's lock.
enum victim_kind { NEAREST_DEADLINE, LONGEST_FOR_ROOM, LONGEST_IDLE };

client_connection* candidate(waiting_set* set, victim_kind kind) {
    if (kind == LONGEST_FOR_ROOM) return set->room_first;
    client_connection* p = set->first;
    if (kind == LONGEST_IDLE) {
        while (p != nullptr && p->idle.load(std::memory_order_relaxed) == 0) p = p->next;
    }
    return p;
}

// Finds the set whose candidate is nearest its deadline (in deadline order within each set, and a kept
// connection's deadline was set when it came back, so also the one idle longest), and takes that
// candidate off its list, marked for its loop; false when no set has one. A set may change between the
// look and the taking; its candidate then is taken as it is then.
bool shed_one(server_context* ctx, victim_kind kind) {
    waiting_set* best = nullptr;
    int64_t best_deadline = std::numeric_limits<int64_t>::max();
    for (int32_t i = 0; i < ctx->loop_count; ++i) {
        waiting_set* set = ctx->loops[i].waiting;
        std::lock_guard<std::mutex> guard(set->lock);
        const client_connection* p = candidate(set, kind);
        if (p != nullptr && (best == nullptr || p->deadline_ms < best_deadline)) {
            best = set;
            best_deadline = p->deadline_ms;
        }
    }
    if (best == nullptr) return false;
    client_connection* p;
    {
        std::lock_guard<std::mutex> guard(best->lock);
        p = candidate(best, kind);
        if (p == nullptr) return true;  // it left meanwhile: the caller looks again
        if (kind == LONGEST_FOR_ROOM) {
            waiting_unlink_awaiting_room(best, p);
        } else {
            waiting_unlink(best, p);
        }
        p->shed.store(1);
    }
    post_shed(p);
    return true;
}

}  // namespace

bool waiting_set_has_room(const waiting_set* set) {
    return held_count(set->ctx) < set->ctx->waiting_cap;
}

bool waiting_set_make_room(waiting_set* set) {
    server_context* ctx = set->ctx;
    while (held_count(ctx) >= ctx->waiting_cap) {
        if (!shed_one(ctx, NEAREST_DEADLINE) && !shed_one(ctx, LONGEST_FOR_ROOM)) return false;
    }
    return true;
}

bool waiting_set_close_oldest_idle(waiting_set* set) {
    return shed_one(set->ctx, LONGEST_IDLE);
}
