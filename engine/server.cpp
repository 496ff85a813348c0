// Starting and stopping the engine, the accept thread and the worker threads. The accept thread queues
// admitted sockets in a fixed ring; idle workers wait for it. Stopping wakes every waiter under the lock
// (no lost wake-up), closes what is still queued and returns only when every engine thread has ended.
#include "engine/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include "engine/access_list.h"
#include "engine/connection_io.h"
#include "engine/error_log.h"
#include "engine/extras.h"
#include "engine/options.h"
#include "engine/request_loop.h"

namespace {

void close_all_listening_sockets(server_context* ctx) {
    while (ctx->listening_sockets != nullptr) {
        socket_record* next = ctx->listening_sockets->next;
        close(ctx->listening_sockets->sock);
        free(ctx->listening_sockets);
        ctx->listening_sockets = next;
    }
}

void free_context(server_context* ctx) {
    for (char*& setting : ctx->settings) {
        free(setting);
        setting = nullptr;
    }
    if (ctx->ssl_ctx != nullptr) free_ssl_context(ctx->ssl_ctx);
    if (ctx->wake_fds[0] >= 0) close(ctx->wake_fds[0]);
    if (ctx->wake_fds[1] >= 0) close(ctx->wake_fds[1]);
    delete ctx;
}

// Waits up to ms milliseconds, or until server_stop writes to the wake pipe.
void pause_unless_stopped(server_context* ctx, int ms) {
    pollfd pfd{ctx->wake_fds[0], POLLIN, 0};
    poll(&pfd, 1, ms);
}

// Takes one waiting connection; false when none is waiting (the listener does not block).
bool accept_new_connection(const socket_record* listener, server_context* ctx) {
    socket_record accepted{};
    socklen_t len = sizeof(accepted.rsa.sin);
    accepted.sock =
        accept4(listener->sock, reinterpret_cast<sockaddr*>(&accepted.rsa.sin), &len, SOCK_CLOEXEC);
    if (accepted.sock < 0) return errno == EINTR || errno == ECONNABORTED;
    accepted.rsa.len = static_cast<int32_t>(len);
    // The address the client actually reached: only a listener on 0.0.0.0 leaves it open.
    accepted.lsa = listener->lsa;
    if (listener->lsa.sin.sin_addr.s_addr == htonl(INADDR_ANY)) {
        len = sizeof(accepted.lsa.sin);
        if (getsockname(accepted.sock, reinterpret_cast<sockaddr*>(&accepted.lsa.sin), &len) == 0) {
            accepted.lsa.len = static_cast<int32_t>(len);
        }
    }
    if (admitted_by_acl(ctx, &accepted.rsa) != 0) {
        accepted.is_tls = listener->is_tls;
        accepted.is_proxy = listener->is_proxy;
        if (!queue_push(ctx, &accepted)) close(accepted.sock);
    } else {
        char ip[16];
        log_error(logging_connection(ctx), "%s: %s is not allowed to connect", "accept_new_connection",
                  format_ipv4(ntohl(accepted.rsa.sin.sin_addr.s_addr), ip, sizeof(ip)));
        close(accepted.sock);
    }
    return true;
}

void* accept_loop(void* arg) {
    server_context* ctx = static_cast<server_context*>(arg);
    while (ctx->stop_flag.load() == STOP_RUNNING) {
        fd_set read_set;
        FD_ZERO(&read_set);
        int max_fd = ctx->wake_fds[0];
        FD_SET(ctx->wake_fds[0], &read_set);
        for (socket_record* sp = ctx->listening_sockets; sp != nullptr; sp = sp->next) {
            FD_SET(sp->sock, &read_set);
            if (sp->sock > max_fd) max_fd = sp->sock;
        }
        timeval tv{1, 0};
        const int ready = select(max_fd + 1, &read_set, nullptr, nullptr, &tv);
        if (ready < 0) {
            pause_unless_stopped(ctx, 1000);
            continue;
        }
        // Under load many connections wait at once: take them all before the next wait, a bounded
        // number per listener so that one busy listener cannot starve the others.
        for (socket_record* sp = ctx->listening_sockets; sp != nullptr; sp = sp->next) {
            if (!FD_ISSET(sp->sock, &read_set)) continue;
            for (int taken = 0; taken < ACCEPT_BATCH && ctx->stop_flag.load() == STOP_RUNNING; ++taken) {
                if (!accept_new_connection(sp, ctx)) break;
            }
        }
    }

    close_all_listening_sockets(ctx);
    std::unique_lock<std::mutex> guard(ctx->lock);
    ctx->socket_added.notify_all();
    ctx->thread_count_changed.wait(guard, [ctx] { return ctx->num_threads == 0; });
    // Sockets nobody took: close them rather than leave the clients waiting on a dead engine.
    for (; ctx->queue_tail != ctx->queue_head; ++ctx->queue_tail) {
        close(ctx->queue[ctx->queue_tail % SOCKET_QUEUE_SIZE].sock);
    }
    guard.unlock();
    ctx->stop_flag.store(STOP_ACCEPT_DONE);
    return nullptr;
}

void* worker_loop(void* arg) {
    server_context* ctx = static_cast<server_context*>(arg);
    const int buf_size =
        option_int(ctx, OPT_MAX_REQUEST_SIZE) > 0 ? option_int(ctx, OPT_MAX_REQUEST_SIZE) : 0;
    client_connection* conn =
        static_cast<client_connection*>(calloc(1, sizeof(client_connection) + static_cast<size_t>(buf_size)));
    if (conn != nullptr) {
        conn->buf_size = buf_size;
        conn->buf = reinterpret_cast<char*>(conn + 1);
        while (ctx->stop_flag.load() == STOP_RUNNING && queue_pop(ctx, &conn->client)) {
            conn->birth_time = time(nullptr);
            conn->ctx = ctx;
            conn->request.remote_port = ntohs(conn->client.rsa.sin.sin_port);
            conn->request.remote_ip = ntohl(conn->client.rsa.sin.sin_addr.s_addr);
            conn->request.local_port = ntohs(conn->client.lsa.sin.sin_port);
            conn->request.local_ip = ntohl(conn->client.lsa.sin.sin_addr.s_addr);
            conn->request.is_tls = conn->client.is_tls;
            conn->data_len = 0;
            if (!conn->client.is_tls || attach_tls(conn)) serve_connection(conn);
            close_client(conn);
        }
        free(conn->request.remote_user);
        free(conn);
    }
    std::lock_guard<std::mutex> guard(ctx->lock);
    --ctx->num_threads;
    ctx->thread_count_changed.notify_all();
    return nullptr;
}

// Joinable, so that server_stop can wait until the thread has really finished: a thread that has only
// said it is done still runs a few instructions of this library, which its caller may unload next.
bool start_engine_thread(void* (*function)(void*), server_context* ctx, int* error) {
    pthread_t thread;
    *error = pthread_create(&thread, nullptr, function, ctx);
    if (*error != 0) return false;
    try {
        ctx->threads.push_back(thread);
    } catch (...) {
        pthread_detach(thread);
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
        if (so.is_tls && ctx->ssl_ctx == nullptr) {
            log_error(logging_connection(ctx), "Cannot add SSL socket, is -ssl_cert option set?");
            close_all_listening_sockets(ctx);
            return -1;
        }
        // Non-blocking, so that the accept thread can take every waiting connection and then wait
        // again; accepted sockets do not inherit the flag.
        so.sock = socket(PF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 6);
        socklen_t bound_len = sizeof(so.lsa.sin);
        // SO_REUSEADDR: a restart binds the port again while connections of the previous run wait out
        // their time-wait; Linux still refuses a port that another socket listens on.
        const int reuse = 1;
        if (so.sock < 0 || setsockopt(so.sock, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse)) != 0 ||
            bind(so.sock, reinterpret_cast<const sockaddr*>(&so.lsa.sin), sizeof(so.lsa.sin)) != 0 ||
            listen(so.sock, 20) != 0 ||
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

bool queue_push(server_context* ctx, const socket_record* sock) {
    std::unique_lock<std::mutex> guard(ctx->lock);
    ctx->socket_taken.wait(guard, [ctx] {
        return ctx->queue_head - ctx->queue_tail < SOCKET_QUEUE_SIZE || ctx->stop_flag.load() != STOP_RUNNING;
    });
    if (ctx->stop_flag.load() != STOP_RUNNING) return false;
    ctx->queue[ctx->queue_head % SOCKET_QUEUE_SIZE] = *sock;
    ++ctx->queue_head;
    // Woken after the lock is let go, so the worker does not wake only to wait for the lock.
    guard.unlock();
    ctx->socket_added.notify_one();
    return true;
}

bool queue_pop(server_context* ctx, socket_record* out) {
    std::unique_lock<std::mutex> guard(ctx->lock);
    ctx->socket_added.wait(
        guard, [ctx] { return ctx->queue_head != ctx->queue_tail || ctx->stop_flag.load() != STOP_RUNNING; });
    if (ctx->stop_flag.load() != STOP_RUNNING) return false;
    *out = ctx->queue[ctx->queue_tail % SOCKET_QUEUE_SIZE];
    ++ctx->queue_tail;
    while (ctx->queue_tail > SOCKET_QUEUE_SIZE) {
        ctx->queue_tail -= SOCKET_QUEUE_SIZE;
        ctx->queue_head -= SOCKET_QUEUE_SIZE;
    }
    guard.unlock();
    ctx->socket_taken.notify_one();
    return true;
}

int server_listening_port(const server_context* ctx) {
    if (ctx == nullptr || ctx->listening_sockets == nullptr) return 0;
    sockaddr_in sin{};
    socklen_t len = sizeof(sin);
    if (getsockname(ctx->listening_sockets->sock, reinterpret_cast<sockaddr*>(&sin), &len) != 0) return 0;
    return ntohs(sin.sin_port);
}

server_context* server_start(const char** options) {
    server_context* ctx = new (std::nothrow) server_context();
    if (ctx == nullptr) return nullptr;
    ctx->request_handler = request_handler;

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

    if (!global_passwords_file_ok(ctx) || !set_ssl_option(ctx)) {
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
    if (pipe2(ctx->wake_fds, O_CLOEXEC) != 0) {
        ctx->wake_fds[0] = ctx->wake_fds[1] = -1;
        log_error(logging_connection(ctx), "Cannot create stop pipe: %s", strerror(errno));
        close_all_listening_sockets(ctx);
        free_context(ctx);
        return nullptr;
    }

    int error = 0;
    if (!start_engine_thread(accept_loop, ctx, &error)) {
        // Without an accept thread server_stop could never see the engine finish.
        log_error(logging_connection(ctx), "Cannot start accept thread: %d", error);
        close_all_listening_sockets(ctx);
        free_context(ctx);
        return nullptr;
    }
    for (int i = 0; i < option_int(ctx, OPT_NUM_THREADS); ++i) {
        // Counted before the thread runs, so that a worker ending at once cannot take the count below 0.
        {
            std::lock_guard<std::mutex> guard(ctx->lock);
            ++ctx->num_threads;
        }
        if (!start_engine_thread(worker_loop, ctx, &error)) {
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
        ctx->socket_taken.notify_all();
    }
    const char wake = 1;
    while (write(ctx->wake_fds[1], &wake, 1) < 0 && errno == EINTR) {
    }
    while (ctx->stop_flag.load() != STOP_ACCEPT_DONE) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (pthread_t thread : ctx->threads) {
        if (!pthread_equal(thread, pthread_self())) pthread_join(thread, nullptr);
    }
    free_context(ctx);
}
