// The connection loops' threads. Each loop serves its own connections between their requests; at the
// stop the loops close what they hold first and drain their posts only once nothing can post to them any
// more: the workers have ended and every loop's handlers have run their last.
#include "engine/connection_loop.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "engine/accept.h"
#include "engine/descriptor_budget.h"
#include "engine/waiting_set.h"

int32_t default_loop_count() {
    cpu_set_t cores;
    CPU_ZERO(&cores);
    const int count = sched_getaffinity(0, sizeof(cores), &cores) == 0 ? CPU_COUNT(&cores) : 1;
    // A loop holds two descriptors of its own (its epoll set and its wake-up): a process with few
    // descriptors keeps them for connections.
    return std::clamp(std::min(count, descriptor_limit() / DESCRIPTORS_PER_LOOP), 1, 1024);
}

namespace {

void run_connection_loop(connection_loop* home) {
    server_context* ctx = home->ctx;
    while (ctx->stop_flag.load() == STOP_RUNNING && dispatcher_run(&home->loop) != 0) {
        // Only a broken epoll set fails; pausing keeps the thread from spinning on it.
        std::this_thread::sleep_for(std::chrono::milliseconds(ACCEPT_PAUSE_MS));
    }
}

void finish_connection_loop(connection_loop* home) {
    server_context* ctx = home->ctx;
    waiting_set_close(home->waiting);
    {
        std::unique_lock<std::mutex> guard(ctx->lock);
        ++ctx->loops_done;
        ctx->socket_added.notify_all();
        ctx->thread_count_changed.notify_all();
        ctx->thread_count_changed.wait(
            guard, [ctx] { return ctx->num_threads == 0 && ctx->loops_done == ctx->loop_count; });
    }
    // What the workers and the other loops posted before they ended: closed rather than left waiting on
    // a dead engine.
    while (dispatcher_run_posted(&home->loop) > 0) {
    }
}

}  // namespace

void* connection_loop_thread(void* arg) {
    auto* home = static_cast<connection_loop*>(arg);
    start_accepting(home);
    run_connection_loop(home);
    stop_accepting(home);
    finish_connection_loop(home);
    if (home == &home->ctx->loops[0]) close_listeners_and_queue(home->ctx);
    return nullptr;
}
