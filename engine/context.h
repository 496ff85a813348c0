// The engine's own records: the started engine (server_context), its connection loops (connection_loop),
// a listening socket (socket_record) and a connection (client_connection), one record from accept to
// close. Private to engine/ and its tests. Threading: the queue and the worker count are guarded by
// server_context::lock, each waiting set's lists by the set's own lock; settings are written
// only by server_start. Every connection has one owner at a time, and its record goes from owner to
// owner by pointer: its loop while it waits and while the loop serves its requests, the queue once a
// request that may wait is queued for the pool, the worker (pool thread) that takes it, and its loop
// again once the worker posts it back (or the one that closes it).
#pragma once

#include <netinet/in.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/byte_stream.h"
#include "engine/dispatcher.h"
#include "engine/engine.h"
#include "engine/request_parse.h"

struct ssl_st;
struct ssl_ctx_st;

// The Digest nonces an engine has issued (digest_auth.cpp owns the type).
struct digest_nonce_store;
struct digest_nonce_store_deleter {
    void operator()(digest_nonce_store* store) const;
};

// Connections a loop takes from one listener before it looks at the others again.
enum { ACCEPT_BATCH = 64 };
// Most connections that may wait for their request head at once (fewer when descriptors are scarce:
// half the descriptor limit); past it the oldest waiting one is closed for each new one.
enum { WAITING_CONNECTIONS_MAX = 4096 };
// How long a loop stops accepting when the process has no descriptor left.
enum { ACCEPT_PAUSE_MS = 100 };
// Most bytes that request bodies may hold at once, over all connections, from the moment room is taken
// for a body until its request is done; a body that does not fit waits, unread, until room is free. A
// single body larger than this is refused with 413.
enum : int64_t { BODY_BYTES_MAX = int64_t{16} << 20 };
// A body of at most SMALL_BODY_MAX bytes (a UI call) never waits behind larger ones: they may not take
// the last SMALL_BODIES_ROOM bytes of body room, and a small body passes the larger ones waiting.
enum : int64_t { SMALL_BODY_MAX = int64_t{64} << 10 };
enum : int64_t { SMALL_BODIES_ROOM = int64_t{1} << 20 };

// Most connections of refused callers held at once while their refusal drains (refused_callers.h); a
// refused caller past them is closed at accept.
enum { REFUSED_CALLERS_HELD = 16 };
// How long such a connection is held at most, waiting for the client to end its side.
enum { REFUSED_CALLER_LINGER_MS = 1000 };

// Stop states of server_context::stop_flag.
enum : int32_t { STOP_RUNNING = 0, STOP_REQUESTED = 1, STOP_ACCEPT_DONE = 2 };

struct socket_address {
    int32_t len;
    sockaddr_in sin;  // family, port and address in network order
};

// A listening socket and the kind of port it serves.
struct socket_record {
    socket_record* next;
    int sock;            // -1 once closed
    socket_address lsa;  // local address
    int32_t is_tls;
    int32_t is_proxy;
};

// Where a connection runs: its two ends and the kind of port it came in on.
struct connection_link {
    socket_address lsa;  // local address
    socket_address rsa;  // remote address
    int32_t is_tls;
    int32_t is_proxy;
};

// What a connection that no worker serves waits for.
enum pending_state : int32_t {
    PENDING_HEAD = 0,  // its next request head
    PENDING_ROOM,      // room for the body of a screened head (not read meanwhile)
    PENDING_BODY,      // the rest of that body
    PENDING_SEND,      // room in the socket for the rest of a reply its loop wrote (not read meanwhile)
};

// How a connection's writes go while a request is served (client_connection::queue_writes).
enum write_mode : int32_t {
    WRITES_WAIT = 0,     // each write waits for room, up to the send time-out (TLS, the forward proxy)
    WRITES_QUEUED = 1,   // on its loop: what the socket cannot take is queued, never waited for
    WRITES_BOUNDED = 2,  // on a pool thread: queued as on the loop, but past REPLY_QUEUE_MAX the thread waits
};
// Most bytes a pool thread's reply may hold queued before the thread waits for the client to take some:
// a reply built whole (a service call's) is handed to the loop at once, one streamed without end (a CGI
// program's) cannot take memory without bound.
enum : int64_t { REPLY_QUEUE_MAX = int64_t{4} << 20 };

// The rest of a reply written on a connection's loop that the socket could not take at once: bytes
// copied from the writes, then the rest of a file, read into bytes piece by piece from a descriptor of
// the reply's own.
struct reply_output {
    char* bytes;  // malloc'ed as needed
    int32_t cap;
    int32_t len;
    int32_t at;  // bytes[at..len) are still to go
    int32_t has_file;
    int file;  // while has_file
    int64_t file_offset;
    int64_t file_left;  // bytes of the file not yet read into bytes
};

// One parsed rule of access_control_list: the client's address masked with mask must equal address.
struct access_rule {
    char flag;  // '+' admits, '-' refuses
    uint32_t address;
    uint32_t mask;
};

// One second of a log kept at a bounded rate (refusal_log.h tells the scheme).
struct refusal_log {
    int32_t reason = 0;           // of a refusal at accept: REFUSAL_ACCESS_LIST or REFUSAL_CALLER
    int64_t period_start_ms = 0;  // when the current second began (at its first refusal)
    int32_t lines = 0;            // lines written in it
    int64_t unlogged = 0;         // refusals counted in it and not told yet
};

// The lines written at the refusals' rate, each kind a record of its own: the connections refused at
// accept (by the access list, or for their caller), the request paths file serving rejects for a
// suspicious ending, the front's refusals of a foreign Referer or Origin and its trace of each request
// at debug. Every loop and pool thread writes them, hence the lock; the count of a second is told by a
// timer of the first loop's dispatcher, armed through a posted task (the one call another thread may
// make on that dispatcher), or at the engine's stop.
struct limited_log {
    server_context* ctx = nullptr;
    const char* count_format = nullptr;  // the line of a second's unnamed count; its one argument the count
    int32_t level = LOG_LEVEL_ERROR;     // what the handler is told the lines are
    std::mutex lock;
    refusal_log counts;  // guarded by lock
    loop_task arm{};     // posted when a second begins to count lines it does not write
    loop_timer flush{};  // the first loop's; due when that second ends
};

// What the engine decides, counted once where it decides it, for the program's status line.
struct server_counters {
    std::atomic<int64_t> connections_open{0};  // accepted and neither closed nor taken by a web socket
    std::atomic<int64_t> refused_access_list{0};
    std::atomic<int64_t> refused_caller{0};
};

// One connection loop: a thread with its dispatcher, its set of waiting connections and its acceptor.
// Every loop accepts from the shared listeners (the kernel wakes one of them per connection) and keeps
// what it accepted for the connection's life; workers post it back there. The first loop also holds the
// refusal logs' timers and, at the stop, closes the listeners once every loop has let go of them.
struct connection_loop {
    server_context* ctx = nullptr;
    dispatcher loop;
    struct waiting_set* waiting = nullptr;  // the loop's own, set before its dispatcher runs
    loop_task room_freed{};                 // posted when room for bodies is given back while bodies wait
    // The copy of the raw request (max_request_size + 1 bytes) lent to each request the loop serves, as a
    // worker lends its own.
    char* raw_copy = nullptr;
    struct acceptor* acceptor = nullptr;  // accept.cpp's, while the loop runs
};

struct server_context {
    std::atomic<int32_t> stop_flag{STOP_RUNNING};
    ssl_ctx_st* ssl_ctx = nullptr;
    char* settings[NUM_OPTIONS] = {};
    request_handler_fn request_handler = nullptr;  // server_callbacks::request_handler
    int32_t (*request_may_wait)(const request_details*) = nullptr;
    // server_callbacks::check_caller and a copy of caller_refusal (malloc'ed), written by server_start.
    int32_t (*check_caller)(const connection_ends*) = nullptr;
    char* caller_refusal = nullptr;
    size_t caller_refusal_len = 0;
    // access_control_list as parsed by server_start; unused when the setting is unset.
    std::vector<access_rule> access_rules;
    socket_record* listening_sockets = nullptr;
    int32_t num_threads = 0;  // workers running
    std::mutex lock;
    std::condition_variable thread_count_changed;  // a worker exited
    // Connections whose head is complete, oldest first, waiting for a worker.
    client_connection* queue_first = nullptr;
    client_connection* queue_last = nullptr;
    std::atomic<int32_t> queued{0};
    std::condition_variable socket_added;
    // 1 while an idle worker polls the queue instead of sleeping on socket_added.
    std::atomic<int32_t> spinning{0};
    // Bytes of room taken for request bodies (at most BODY_BYTES_MAX), and how many bodies wait for room
    // in the loops (while any do, a worker takes no room of its own: they come first).
    std::atomic<int64_t> body_bytes{0};
    std::atomic<int32_t> bodies_awaiting_room{0};
    // The connection loops (num_loops, by default the cores the process may use), written only by
    // server_start; every one accepts, and a connection lives on the loop that accepted it.
    connection_loop* loops = nullptr;
    int32_t loop_count = 0;
    // The waiting connections of all loops, counted for the one cap of the process.
    std::atomic<int32_t> waiting_count{0};
    // Refused callers held by all loops (refused_callers.h), at most REFUSED_CALLERS_HELD.
    std::atomic<int32_t> refused_callers_held{0};
    int32_t waiting_cap = WAITING_CONNECTIONS_MAX;
    // Loops whose dispatcher has returned at the stop and whose set is closed; a loop drains what was
    // posted to it only once all have, so that nothing posted by another loop is left unrun.
    int32_t loops_done = 0;  // guarded by lock
    // The loop threads and the workers, joined by server_stop; written only by server_start.
    std::vector<pthread_t> threads;
    limited_log access_list_refusals;
    limited_log caller_refusals;
    limited_log suspicious_paths;
    limited_log foreign_origins;
    limited_log request_traces;
    server_counters counters;
    // Made by the first Digest challenge; guarded by its own lock.
    std::once_flag nonce_store_once;
    std::unique_ptr<digest_nonce_store, digest_nonce_store_deleter> nonce_store;
};

// One connection from accept to close. It waits for its request head in its loop's set (or,
// with a screened head, for its body); its loop serves the request once the head is complete, or queues
// it for the pool when it may wait (then the worker that takes it posts it back once it is answered);
// each owner has the record by pointer, and the bytes read so far travel in it.
struct client_connection {
    // Its place in the one list that holds it: the waiting set, the bodies waiting for room, or the queue.
    client_connection* prev;
    client_connection* next;
    server_context* ctx;
    client_connection* peer;  // outbound proxy connection, if any
    connection_link client;
    // The connection's bytes: plain from accept, TLS once its handshake is done. Its descriptor is -1
    // once the connection is closed or its socket taken.
    byte_stream stream;
    request_details request;
    // malloc'ed as bytes arrive (null until then), at most max_request_size bytes; grown to that size
    // while a worker serves the connection.
    char* buf;
    int32_t buf_size;
    int32_t data_len;
    // How far buf was scanned for the end of the head it begins with.
    head_scan head;
    // Its loop's or its worker's, lent while a request is served: max_request_size + 1 bytes for
    // request_details::raw_request.
    char* raw_copy;
    int32_t state;       // pending_state, while no worker serves it
    int32_t kept;        // handed back by a worker after a reply: a kept connection between its requests
    int64_t birth_time;  // seconds; when the socket was taken and when each request was parsed
    int64_t num_bytes_sent;
    int64_t content_len;  // -1 when the request has no usable Content-Length
    int64_t consumed_content;
    int32_t request_len;  // head length: 0 incomplete, -1 invalid
    int32_t send_failed;  // a reply could not be sent whole (peer gone, or stopped reading): not kept
    // How its writes go while a request is served (write_mode).
    int32_t queue_writes;
    reply_output out;
    // The request served on the loop is written to the access log once its reply has left (a 400 or
    // 413 for a head the engine could not read is not).
    int32_t log_on_finish;
    // The current reply ends the connection (conn_end_after_reply, a reply the engine cannot follow):
    // not kept, whatever keep-alive says. Cleared as each request begins.
    int32_t ends_connection;
    // Steady clock: when the current request, head and body together, must have arrived (0: no limit).
    int64_t deadline_ms;
    // The request's head was let through by the handler (EVENT_REQUEST_HEAD) and its body, when it has
    // one to collect, is in body: body_have bytes received of the body_len bytes of room it holds (in
    // server_context::body_bytes). Null outside PENDING_BODY and a resumed request.
    int32_t head_screened;
    int32_t body_collected;  // the body was collected: nothing more of it is read from the socket
    char* body;
    int64_t body_len;
    int64_t body_have;
    // The front's verdict on the connection's caller (caller_verdict), set at accept.
    int32_t caller_verdict;
    connection_loop* home;  // the loop the connection lives on: the one that accepted it
    // Set by a loop, under the set's lock, when it took the connection out of its set to close it
    // for the cap; its loop then closes it when the posted task comes and does nothing else with it.
    std::atomic<int32_t> shed;
    // A kept connection that waits for its next request without a byte of it: the one to close first
    // when a new one takes a descriptor of the reserve. Cleared by its loop as bytes come.
    std::atomic<int32_t> idle;
    loop_timer deadline;  // armed at deadline_ms while the connection waits in the set or for room
    loop_task returned;   // how a worker hands the connection back to its loop
};

// The setting at index, or null when unset.
inline const char* option_value(const server_context* ctx, int index) {
    return ctx == nullptr ? nullptr : ctx->settings[index];
}
