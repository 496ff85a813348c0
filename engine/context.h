// The engine's own records: the started engine (server_context), an accepted or listening socket
// (socket_record) and a worker's connection (client_connection). Private to engine/ and its tests.
// Threading: the queue fields and worker count are guarded by server_context::lock; settings are written
// only by server_start; a client_connection belongs to the worker thread serving it.
#pragma once

#include <netinet/in.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/engine.h"

struct ssl_st;
struct ssl_ctx_st;

// The Digest nonces an engine has issued (digest_auth.cpp owns the type).
struct digest_nonce_store;
struct digest_nonce_store_deleter {
    void operator()(digest_nonce_store* store) const;
};

enum { SOCKET_QUEUE_SIZE = 20 };
// Connections the accept thread takes from one listener before it looks at the others again.
enum { ACCEPT_BATCH = 64 };

// Stop states of server_context::stop_flag.
enum : int32_t { STOP_RUNNING = 0, STOP_REQUESTED = 1, STOP_ACCEPT_DONE = 2 };

struct socket_address {
    int32_t len;
    sockaddr_in sin;  // family, port and address in network order
};

struct socket_record {
    socket_record* next;  // used only in the listener list
    int sock;             // -1 once closed
    socket_address lsa;   // local address
    socket_address rsa;   // remote address
    int32_t is_tls;
    int32_t is_proxy;
};

// One parsed rule of access_control_list: the client's address masked with mask must equal address.
struct access_rule {
    char flag;  // '+' admits, '-' refuses
    uint32_t address;
    uint32_t mask;
};

struct server_context {
    std::atomic<int32_t> stop_flag{STOP_RUNNING};
    ssl_ctx_st* ssl_ctx = nullptr;
    char* settings[NUM_OPTIONS] = {};
    void* (*request_handler)(int32_t, client_connection*, request_details*) = nullptr;
    // access_control_list as parsed by server_start; unused when the setting is unset.
    std::vector<access_rule> access_rules;
    socket_record* listening_sockets = nullptr;
    int32_t num_threads = 0;  // workers running
    std::mutex lock;
    std::condition_variable thread_count_changed;  // a worker exited
    socket_record queue[SOCKET_QUEUE_SIZE] = {};
    int32_t queue_head = 0;  // sockets put
    int32_t queue_tail = 0;  // sockets taken
    std::condition_variable socket_added;
    std::condition_variable socket_taken;
    int wake_fds[2] = {-1, -1};  // server_stop writes to [1] to end the accept thread's wait at once
    // The accept thread and the workers, joined by server_stop; written only by server_start.
    std::vector<pthread_t> threads;
    // Made by the first Digest challenge; guarded by its own lock.
    std::once_flag nonce_store_once;
    std::unique_ptr<digest_nonce_store, digest_nonce_store_deleter> nonce_store;
};

struct client_connection {
    client_connection* peer;  // outbound proxy connection, if any
    request_details request;
    server_context* ctx;
    ssl_st* ssl;
    socket_record client;
    int64_t birth_time;  // seconds; when the socket was taken and when each request was parsed
    int64_t num_bytes_sent;
    int64_t content_len;  // -1 when the request has no usable Content-Length
    int64_t consumed_content;
    char* buf;
    int32_t buf_size;
    int32_t request_len;  // head length: 0 incomplete, -1 invalid
    int32_t data_len;
};

// The setting at index, or null when unset.
inline const char* option_value(const server_context* ctx, int index) {
    return ctx == nullptr ? nullptr : ctx->settings[index];
}
