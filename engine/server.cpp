// Starting and stopping the engine, the listeners, the connection loops, the worker threads and the queue
// between the loops (accept.cpp, waiting_set.cpp) and them. The queue holds connections whose head has
// arrived; idle workers wait for it. Stopping wakes every waiter under the lock (no lost wake-up), lets
// the loops close what they still hold and returns only when every engine thread has ended.
#include "engine/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <thread>

#include "engine/accept.h"
#include "engine/access_list.h"
#include "engine/connection_io.h"
#include "engine/connection_loop.h"
#include "engine/descriptor_budget.h"
#include "engine/error_log.h"
#include "engine/extras.h"
#include "engine/options.h"
#include "engine/refusal_log.h"
#include "engine/reply_output.h"
#include "engine/request_body.h"
#include "engine/request_loop.h"
#include "engine/waiting_set.h"

void close_all_listening_sockets(server_context* ctx) {
    while (ctx->listening_sockets != nullptr) {
        socket_record* next = ctx->listening_sockets->next;
        close(ctx->listening_sockets->sock);
        free(ctx->listening_sockets);
        ctx->listening_sockets = next;
    }
}

void digest_nonce_store_deleter::operator()(digest_nonce_store* store) const {
    // Only the Digest unit makes a store, so one that exists has its release linked in too.
    if (store != nullptr && free_nonce_store != nullptr) free_nonce_store(store);
}

namespace {

void free_context(server_context* ctx) {
    for (char*& setting : ctx->settings) {
        free(setting);
        setting = nullptr;
    }
    free(ctx->caller_refusal);
    if (ctx->ssl_ctx != nullptr) free_ssl_context(ctx->ssl_ctx);
    for (int32_t i = 0; i < ctx->loop_count; ++i) {
        dispatcher_close(&ctx->loops[i].loop);
        delete ctx->loops[i].waiting;
        free(ctx->loops[i].raw_copy);
    }
    delete[] ctx->loops;
    delete ctx;
}

// A worker takes connections whose request may wait (queued by their loop with its head, and body, there),
// serves that request, and gives a kept-alive connection back to its loop, which reads its next request.
void* worker_loop(void* arg) {
    server_context* ctx = static_cast<server_context*>(arg);
    const int buf_size = request_buffer_size(ctx);
    // The copy of the raw request (one byte more, for its terminator) is the worker's, lent to each
    // connection it serves, so that a request allocates nothing of its own.
    char* raw_copy = static_cast<char*>(malloc(static_cast<size_t>(buf_size) + 1));
    client_connection* conn;
    while (raw_copy != nullptr && ctx->stop_flag.load() == STOP_RUNNING &&
           (conn = queue_pop(ctx)) != nullptr) {
        if (!grow_connection_buffer(conn, buf_size)) {
            close_connection(conn);
            continue;
        }
        conn->raw_copy = raw_copy;
        conn->birth_time = time(nullptr);
        // A connection whose body was collected goes on with the request its head began.
        conn->head_screened = conn->state == PENDING_BODY ? 1 : 0;
        conn->body_collected = conn->head_screened;
        serve_result result = SERVE_DONE;
        // A reply's rest goes from the loop, so that a client that reads slowly holds no pool thread; TLS
        // and the proxy's relaying write as they go.
        conn->queue_writes =
            conn->client.is_tls != 0 || conn->client.is_proxy != 0 ? WRITES_WAIT : WRITES_BOUNDED;
        if (!conn->client.is_tls || conn->stream.tls != nullptr || attach_tls(conn))
            result = serve_connection(conn);
        conn->queue_writes = WRITES_WAIT;
        conn->raw_copy = nullptr;
        // What a reply still holds queued before its body is collected (a 100 Continue) leaves first.
        if (result == SERVE_BODY && reply_output_waits(conn) && !reply_output_drain(conn, 0))
            result = SERVE_DONE;
        if (result == SERVE_BODY) {
            if (!return_for_body(conn)) close_connection(conn);
            continue;
        }
        conn->request.raw_request = nullptr;
        if (result == SERVE_REPLYING) {
            return_replying(conn);
            continue;
        }
        conn->request.raw_request = nullptr;
        if (result != SERVE_IDLE || !return_connection(conn)) close_connection(conn);
    }
    free(raw_copy);
    std::lock_guard<std::mutex> guard(ctx->lock);
    --ctx->num_threads;
    ctx->thread_count_changed.notify_all();
    return nullptr;
}

// Joinable, so that server_stop can wait until the thread has really finished: a thread that has only
// said it is done still runs a few instructions of this library, which its caller may unload next. The
// list has room for every thread (server_start reserves it), so no thread goes unlisted.
bool start_engine_thread(void* (*function)(void*), server_context* ctx, void* arg, int* error) {
    pthread_t thread;
    *error = pthread_create(&thread, nullptr, function, arg);
    if (*error != 0) return false;
    ctx->threads.push_back(thread);
    return true;
}

// The loops, each with its dispatcher and waiting set; false (logged) when one could not be made.
bool open_loops(server_context* ctx) {
    const int32_t wanted =
        option_value(ctx, OPT_NUM_LOOPS) != nullptr ? option_int(ctx, OPT_NUM_LOOPS) : default_loop_count();
    const int32_t count = std::max(wanted, 1);
    ctx->loops = new (std::nothrow) connection_loop[static_cast<size_t>(count)];
    if (ctx->loops == nullptr) return false;
    ctx->waiting_cap = waiting_connections_cap();
    for (int32_t i = 0; i < count; ++i) {
        connection_loop* home = &ctx->loops[i];
        home->ctx = ctx;
        home->room_freed.run = bodies_room_freed;
        home->room_freed.data = home;
        auto* set = new (std::nothrow) waiting_set();
        home->raw_copy = static_cast<char*>(malloc(static_cast<size_t>(request_buffer_size(ctx)) + 1));
        if (set == nullptr || home->raw_copy == nullptr || dispatcher_open(&home->loop) != 0) {
            log_error(logging_connection(ctx), "Cannot create the connection set: %s", strerror(errno));
            delete set;
            dispatcher_close(&home->loop);
            ctx->loop_count = i;
            return false;
        }
        waiting_set_open(set, home);
        ctx->loop_count = i + 1;
    }
    return true;
}

// An engine built without its extras refuses to start with a setting only they can honour, rather than
// serve without the protection or the feature the setting asks for. TLS ports are refused by the port
// list itself (no TLS context is made), and CGI or SSI files, directory listings and folders guarded by
// a ".htpasswd" are refused per request (file_serving).
bool extras_options_ok(server_context* ctx) {
    if (engine_extras_linked()) return true;
    static const int needs_extras[] = {OPT_SSL_CERTIFICATE, OPT_PROTECT_URI, OPT_GLOBAL_PASSWORDS_FILE,
                                       OPT_PUT_DELETE_PASSWORDS_FILE};
    for (const int option : needs_extras) {
        if (option_value(ctx, option) != nullptr) {
            log_error(logging_connection(ctx), "%s is set, but this engine is built without its extras",
                      option_table[option].long_name);
            return false;
        }
    }
    return true;
}

bool global_passwords_file_ok(const server_context* ctx) {
    const char* file = option_value(ctx, OPT_GLOBAL_PASSWORDS_FILE);
    return file == nullptr || access(file, F_OK) == 0;
}

}  // namespace

int set_ports_option(server_context* ctx) {
    text_span item;
    for (const char* list = option_value(ctx, OPT_LISTENING_PORTS);
         (list = next_list_item(list, &item, nullptr)) != nullptr;) {
        socket_record so{};
        so.sock = -1;
        int a = 0, b = 0, c = 0, d = 0, port = 0, consumed = 0;
        bool parsed = false;
        if (sscanf(item.ptr, "%d.%d.%d.%d:%d%n", &a, &b, &c, &d, &port, &consumed) == 5) {
            so.lsa.sin.sin_addr.s_addr =
                htonl(static_cast<uint32_t>(a & 0xff) << 24 | static_cast<uint32_t>(b & 0xff) << 16 |
                      static_cast<uint32_t>(c & 0xff) << 8 | static_cast<uint32_t>(d & 0xff));
            parsed = true;
        } else if (sscanf(item.ptr, "%d%n", &port, &consumed) == 1) {
            // A bare port serves this machine only.
            so.lsa.sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            parsed = true;
        }
        const char next = parsed ? item.ptr[consumed] : 0;
        if (!parsed || (next != 's' && next != 'p' && next != ',' && next != '\0')) {
            log_error(logging_connection(ctx), "%s: %.*s: invalid port spec. Expecting list of: %s",
                      "set_ports_option", static_cast<int>(item.len), item.ptr, "[IP_ADDRESS:]PORT[s|p]");
            close_all_listening_sockets(ctx);
            return -1;
        }
        so.lsa.len = sizeof(so.lsa.sin);
        so.lsa.sin.sin_family = AF_INET;
        so.lsa.sin.sin_port = htons(static_cast<uint16_t>(port));
        so.is_tls = next == 's';
        so.is_proxy = next == 'p';
        if (so.is_proxy && !engine_extras_linked()) {
            log_error(logging_connection(ctx),
                      "Cannot add a proxy port: this engine is built without its extras");
            close_all_listening_sockets(ctx);
            return -1;
        }
        if (so.is_tls && ctx->ssl_ctx == nullptr) {
            log_error(logging_connection(ctx), "Cannot add SSL socket, is -ssl_cert option set?");
            close_all_listening_sockets(ctx);
            return -1;
        }
        // Non-blocking, so that a loop can take every waiting connection and then wait again, and a loop
        // that another loop beat to a connection finds none instead of waiting for the next.
        so.sock = socket(PF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 6);
        socklen_t bound_len = sizeof(so.lsa.sin);
        // A reply the client stops reading ends once nothing has left for the request time-out: the
        // send gives up and the worker is free again. Set here, before listen: Linux gives every socket
        // it accepts the listener's send time-out (from the first client on), which spares the loops a
        // system call per connection.
        const int timeout_s = option_int(ctx, OPT_REQUEST_TIMEOUT);
        if (so.sock >= 0 && timeout_s > 0) {
            const timeval tv{static_cast<time_t>(timeout_s), 0};
            setsockopt(so.sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
        }
        // SO_REUSEADDR: a restart binds the port again while connections of the previous run wait out
        // their time-wait; Linux still refuses a port that another socket listens on.
        const int reuse = 1;
        if (so.sock < 0 || setsockopt(so.sock, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse)) != 0 ||
            bind(so.sock, reinterpret_cast<const sockaddr*>(&so.lsa.sin), sizeof(so.lsa.sin)) != 0 ||
            listen(so.sock, LISTEN_BACKLOG) != 0 ||
            getsockname(so.sock, reinterpret_cast<sockaddr*>(&so.lsa.sin), &bound_len) != 0) {
            const int error = errno;
            if (so.sock >= 0) close(so.sock);
            log_error(logging_connection(ctx), "%s: cannot bind to %.*s: %s", "set_ports_option",
                      static_cast<int>(item.len), item.ptr, strerror(error));
            close_all_listening_sockets(ctx);
            return 0;
        }
        socket_record* record = static_cast<socket_record*>(malloc(sizeof(socket_record)));
        if (record == nullptr) {
            const int error = errno;
            close(so.sock);
            log_error(logging_connection(ctx), "%s: %s", "set_ports_option", strerror(error));
            close_all_listening_sockets(ctx);
            return 0;
        }
        *record = so;
        record->next = ctx->listening_sockets;
        ctx->listening_sockets = record;
    }
    return 1;
}

void queue_push(server_context* ctx, client_connection* p) {
    {
        std::lock_guard<std::mutex> guard(ctx->lock);
        p->prev = nullptr;
        p->next = nullptr;
        if (ctx->queue_last != nullptr) {
            ctx->queue_last->next = p;
        } else {
            ctx->queue_first = p;
        }
        ctx->queue_last = p;
        ctx->queued.fetch_add(1);
    }
    // Woken after the lock is let go, so the worker does not wake only to wait for the lock. A worker
    // that is polling the queue takes the connection without a wake-up; it wakes another if more wait.
    if (ctx->spinning.load() == 0) ctx->socket_added.notify_one();
}

client_connection* queue_pop(server_context* ctx) {
    // Under load the next connection comes within microseconds: one idle worker polls the queue for a
    // short while before it sleeps, so that most connections reach a worker without a futex wake-up.
    // The poller clears its mark before it takes the lock, and queue_push reads the mark after adding
    // under the lock, so a connection is always either seen by the poller or announced to a sleeper.
    if (ctx->queued.load() == 0 && ctx->spinning.exchange(1) == 0) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(QUEUE_POLL_US);
        while (ctx->queued.load() == 0 && ctx->stop_flag.load() == STOP_RUNNING &&
               std::chrono::steady_clock::now() < until) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
        ctx->spinning.store(0);
    }
    std::unique_lock<std::mutex> guard(ctx->lock);
    ctx->socket_added.wait(
        guard, [ctx] { return ctx->queue_first != nullptr || ctx->stop_flag.load() != STOP_RUNNING; });
    if (ctx->stop_flag.load() != STOP_RUNNING) return nullptr;
    client_connection* p = ctx->queue_first;
    ctx->queue_first = p->next;
    if (ctx->queue_first == nullptr) ctx->queue_last = nullptr;
    ctx->queued.fetch_sub(1);
    p->next = nullptr;
    const bool more = ctx->queue_first != nullptr;
    guard.unlock();
    // A push made while this worker polled announced nobody: pass the rest on.
    if (more) ctx->socket_added.notify_one();
    return p;
}

int server_listening_port(const server_context* ctx) {
    if (ctx == nullptr || ctx->listening_sockets == nullptr) return 0;
    sockaddr_in sin{};
    socklen_t len = sizeof(sin);
    if (getsockname(ctx->listening_sockets->sock, reinterpret_cast<sockaddr*>(&sin), &len) != 0) return 0;
    return ntohs(sin.sin_port);
}

server_context* server_start(const char** options, const server_callbacks* callbacks) {
    server_context* ctx = new (std::nothrow) server_context();
    if (ctx == nullptr) return nullptr;
    if (callbacks != nullptr) {
        ctx->request_handler = callbacks->request_handler;
        ctx->check_caller = callbacks->check_caller;
        ctx->request_may_wait = callbacks->request_may_wait;
        if (callbacks->caller_refusal != nullptr) {
            ctx->caller_refusal = strdup(callbacks->caller_refusal);
            if (ctx->caller_refusal == nullptr) {
                free_context(ctx);
                return nullptr;
            }
            ctx->caller_refusal_len = strlen(ctx->caller_refusal);
        }
    }

    for (; options != nullptr && options[0] != nullptr; options += 2) {
        const int index = option_index(options[0]);
        if (index == -1) {
            log_error(logging_connection(ctx), "Invalid option: %s", options[0]);
            free_context(ctx);
            return nullptr;
        }
        if (options[1] == nullptr) {
            log_error(logging_connection(ctx), "%s: option value cannot be NULL", options[0]);
            free_context(ctx);
            return nullptr;
        }
        char* copy = strdup(options[1]);
        if (copy == nullptr) {
            free_context(ctx);
            return nullptr;
        }
        free(ctx->settings[index]);
        ctx->settings[index] = copy;
    }
    for (int i = 0; i < NUM_OPTIONS; ++i) {
        if (ctx->settings[i] == nullptr && option_table[i].default_value != nullptr) {
            ctx->settings[i] = strdup(option_table[i].default_value);
        }
    }

    if (!global_passwords_file_ok(ctx) || !extras_options_ok(ctx) ||
        (engine_extras_linked() && !set_ssl_option(ctx))) {
        free_context(ctx);
        return nullptr;
    }
    // Binding is retried because the previous owner of the port may still be letting it go; a list that
    // does not parse will not parse next time either, so it ends the start at once.
    int ports = set_ports_option(ctx);
    for (int attempt = 1; ports == 0 && attempt < BIND_ATTEMPTS; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(BIND_RETRY_PAUSE_MS));
        ports = set_ports_option(ctx);
    }
    if (ports == -1) {
        free_context(ctx);
        return nullptr;
    }
    if (compile_acl(ctx) == -1) {
        close_all_listening_sockets(ctx);
        free_context(ctx);
        return nullptr;
    }
    if (!open_loops(ctx)) {
        close_all_listening_sockets(ctx);
        free_context(ctx);
        return nullptr;
    }
    limited_logs_open(ctx);

    int error = 0;
    try {
        ctx->threads.reserve(static_cast<size_t>(ctx->loop_count) +
                             static_cast<size_t>(std::max(option_int(ctx, OPT_NUM_THREADS), 0)));
    } catch (const std::exception&) {
        log_error(logging_connection(ctx), "Cannot start accept thread: %d", ENOMEM);
        close_all_listening_sockets(ctx);
        free_context(ctx);
        return nullptr;
    }
    // The first loop before the others: without it server_stop could never see the engine finish. A later
    // loop that cannot start is left out of the count, and the ones after it are not started.
    if (!start_engine_thread(connection_loop_thread, ctx, &ctx->loops[0], &error)) {
        log_error(logging_connection(ctx), "Cannot start accept thread: %d", error);
        close_all_listening_sockets(ctx);
        free_context(ctx);
        return nullptr;
    }
    for (int32_t i = 1; i < ctx->loop_count; ++i) {
        if (!start_engine_thread(connection_loop_thread, ctx, &ctx->loops[i], &error)) {
            log_error(logging_connection(ctx), "Cannot start connection loop: %d", error);
            std::lock_guard<std::mutex> guard(ctx->lock);
            for (int32_t j = i; j < ctx->loop_count; ++j) {
                dispatcher_close(&ctx->loops[j].loop);
                delete ctx->loops[j].waiting;
                ctx->loops[j].waiting = nullptr;
            }
            ctx->loop_count = i;
            break;
        }
    }
    for (int i = 0; i < option_int(ctx, OPT_NUM_THREADS); ++i) {
        // Counted before the thread runs, so that a worker ending at once cannot take the count below 0.
        {
            std::lock_guard<std::mutex> guard(ctx->lock);
            ++ctx->num_threads;
        }
        if (!start_engine_thread(worker_loop, ctx, ctx, &error)) {
            {
                std::lock_guard<std::mutex> guard(ctx->lock);
                --ctx->num_threads;
                ctx->thread_count_changed.notify_all();
            }
            log_error(logging_connection(ctx), "Cannot start worker thread: %d", error);
        }
    }
    return ctx;
}

void server_stop(server_context* ctx) {
    if (ctx == nullptr) return;
    ctx->stop_flag.store(STOP_REQUESTED);
    {
        // Under the lock, so that a thread between its check of the stop state and its wait cannot miss it.
        std::lock_guard<std::mutex> guard(ctx->lock);
        ctx->socket_added.notify_all();
    }
    for (int32_t i = 0; i < ctx->loop_count; ++i) dispatcher_stop(&ctx->loops[i].loop);
    // A loop ends only after every worker has ended and every loop has closed what it held; joining every
    // thread waits for the engine's last instruction without polling.
    for (pthread_t thread : ctx->threads) {
        if (!pthread_equal(thread, pthread_self())) pthread_join(thread, nullptr);
    }
    // The count of a last second whose timer the stopped dispatcher will not fire.
    close_limited_logs(ctx);
    free_context(ctx);
}

void server_get_counts(server_context* ctx, server_counts* counts) {
    counts->connections_open = ctx->counters.connections_open.load(std::memory_order_relaxed);
    counts->refused_access_list = ctx->counters.refused_access_list.load(std::memory_order_relaxed);
    counts->refused_caller = ctx->counters.refused_caller.load(std::memory_order_relaxed);
}
