// The one cap on waiting connections, for the whole process whichever loop holds them: past it the
// connection nearest its deadline is closed for each new one (then the body waiting longest for room),
// and a new connection in the descriptor reserve closes the kept connection idle longest. Any loop may
// ask; the one taken is found under the waiting lock in every loop's set, marked, taken off its list, and
// closed by its own loop through a post, since only that loop may touch its watch and its timer.
#include <cstdint>
#include <mutex>
#include <vector>

#include "engine/waiting_set.h"

namespace {

// On the connection's own loop: the cap took it; nothing else is done with it.
void close_shed(void* data) {
    close_taken(static_cast<client_connection*>(data));
}

// Under the waiting lock: marks p, which is off its list, for its loop to close.
void shed(client_connection* p, std::vector<client_connection*>* taken) {
    p->shed.store(1);
    taken->push_back(p);
}

void post_shed(const std::vector<client_connection*>& taken) {
    for (client_connection* p : taken) {
        p->returned.run = close_shed;
        p->returned.data = p;
        dispatcher_post(&p->home->loop, &p->returned);
    }
}

int32_t held_count(const server_context* ctx) {
    return ctx->waiting_count.load() + ctx->waiting_in_transit.load() + ctx->queued.load();
}

// Under the waiting lock: the first connection of the set whose first is nearest its deadline (of the
// lists first or room_first), or null when every set's list is empty.
waiting_set* earliest_set(server_context* ctx, bool room_list) {
    waiting_set* found = nullptr;
    for (int32_t i = 0; i < ctx->loop_count; ++i) {
        waiting_set* set = ctx->loops[i].waiting;
        const client_connection* p = room_list ? set->room_first : set->first;
        if (p == nullptr) continue;
        const client_connection* best = found == nullptr ? nullptr
                                        : room_list      ? found->room_first
                                                         : found->first;
        if (best == nullptr || p->deadline_ms < best->deadline_ms) found = set;
    }
    return found;
}

}  // namespace

bool waiting_set_has_room(const waiting_set* set) {
    return held_count(set->ctx) < set->ctx->waiting_cap;
}

bool waiting_set_make_room(waiting_set* set) {
    server_context* ctx = set->ctx;
    std::vector<client_connection*> taken;
    bool room = true;
    {
        std::lock_guard<std::mutex> guard(ctx->waiting_lock);
        while (held_count(ctx) >= ctx->waiting_cap) {
            if (waiting_set* from = earliest_set(ctx, false)) {
                client_connection* p = from->first;
                waiting_unlink(from, p);
                shed(p, &taken);
            } else if (waiting_set* waiting_room = earliest_set(ctx, true)) {
                client_connection* p = waiting_room->room_first;
                waiting_unlink_awaiting_room(waiting_room, p);
                shed(p, &taken);
            } else {
                room = false;
                break;
            }
        }
    }
    post_shed(taken);
    return room;
}

bool waiting_set_close_oldest_idle(waiting_set* set) {
    server_context* ctx = set->ctx;
    std::vector<client_connection*> taken;
    {
        std::lock_guard<std::mutex> guard(ctx->waiting_lock);
        // In deadline order within each set, and a kept connection's deadline was set when it came back:
        // the first found in a set has waited longest there.
        waiting_set* from = nullptr;
        client_connection* oldest = nullptr;
        for (int32_t i = 0; i < ctx->loop_count; ++i) {
            waiting_set* candidate = ctx->loops[i].waiting;
            for (client_connection* p = candidate->first; p != nullptr; p = p->next) {
                if (p->idle.load(std::memory_order_relaxed) == 0) continue;
                if (oldest == nullptr || p->deadline_ms < oldest->deadline_ms) {
                    oldest = p;
                    from = candidate;
                }
                break;
            }
        }
        if (oldest == nullptr) return false;
        waiting_unlink(from, oldest);
        shed(oldest, &taken);
    }
    post_shed(taken);
    return true;
}
