// A loop's set of connections that no worker serves: new ones and kept-alive ones until their request
// head has arrived, and screened POSTs until their body has, each watched on its loop's dispatcher with a
// deadline timer there, and the replies waiting for room in their socket. A whole head takes the
// connection out of the set to be served by its loop, a whole body into the queue for a worker; a worker
// hands it back to its loop by a post. So a silent connection costs a descriptor and a small record, not
// a thread, and a connection is at every moment either its loop's, queued, or with one worker. Runs on the
// set's loop, except where a function says otherwise.
#pragma once

#include <mutex>

#include "engine/context.h"

struct waiting_set {
    server_context* ctx = nullptr;
    connection_loop* home = nullptr;
    // The lists and their counts: the set's loop changes them, and any loop may take a connection off
    // them for the cap (waiting_cap.cpp), each under this lock.
    std::mutex lock;
    // Waiting for their head or the rest of their body, earliest deadline first: the first closed when
    // the process is at its cap.
    client_connection* first = nullptr;
    client_connection* last = nullptr;
    int32_t count = 0;
    // Bodies waiting for room, oldest first: unwatched, unread, their deadline armed.
    client_connection* room_first = nullptr;
    client_connection* room_last = nullptr;
    int32_t room_count = 0;
    // Replies waiting for room in their socket (loop_serving.cpp): only the set's loop touches them, and
    // the cap does not count them (they are in the middle of a request, not waiting for one).
    client_connection* sending_first = nullptr;
    client_connection* sending_last = nullptr;
    int32_t buf_size = 0;  // max_request_size: the most a head may take
};

// Prepares home's set and makes it home->waiting; before any loop runs.
void waiting_set_open(waiting_set* set, connection_loop* home);
// Closes every connection the set holds; what posts still bring is closed as it comes.
void waiting_set_close(waiting_set* set);

// The cap of the process (waiting_cap.cpp); any loop. Closes the connections nearest their deadline, of
// whichever loop, then the bodies waiting longest for room, until one more fits under the cap. false
// when all held connections are queued for a worker: nothing can be closed.
bool waiting_set_make_room(waiting_set* set);
// Whether one more connection fits under the cap without closing any.
bool waiting_set_has_room(const waiting_set* set);
// Closes the kept connection of any loop that has waited longest for its next request without sending a
// byte of it, so that its descriptor goes back to the reserve; false when no set holds one.
bool waiting_set_close_oldest_idle(waiting_set* set);

// A connection the set's loop just accepted (its deadline set), to live there: served at once when its
// whole head came with it, else watched until it has. Never refused: the caller made room.
void admit_connection(waiting_set* set, client_connection* connection);

// Under the set's lock: takes p off the set's list of waiting heads and bodies, or off its list of
// bodies waiting for room; counts follow.
void waiting_unlink(waiting_set* set, client_connection* p);
void waiting_unlink_awaiting_room(waiting_set* set, client_connection* p);
// On p's loop, p off every list: unwatched, its deadline cancelled, closed.
void close_taken(client_connection* p);

// Whether the connection's buffer holds what its loop serves: a whole head, or a full buffer (413).
bool head_ready(const waiting_set* set, client_connection* p);
// On p's loop, its last request done and its next head not (wholly) in its buffer: waits for it in the
// set, from a new deadline (closed instead when the cap leaves no room). An idle connection keeps no
// buffer meanwhile: most kept connections wait long, and most of them empty.
void wait_for_next_head(waiting_set* set, client_connection* p);
// The list of replies waiting for room (PENDING_SEND), on the set's loop.
void sending_link(waiting_set* set, client_connection* p);
void sending_unlink(waiting_set* set, client_connection* p);

// Worker thread: posts a kept-alive connection back to its loop, with the bytes of its next request
// already read (conn->data_len bytes of conn->buf), which serves or awaits it. The record is its loop's
// afterwards. false when that failed and the caller must close it.
bool return_connection(client_connection* conn);
// Worker thread: posts a connection whose screened head is in its raw request, and whose body has not
// wholly arrived, to its loop, which collects the body (with any room and bytes the worker
// took for it) and queues the connection again once it is whole. The head's bytes as they came go back
// into its buffer. false when that failed and the caller must close it.
bool return_for_body(client_connection* conn);

// Worker thread: posts a connection whose answered request's reply is still queued to its loop, which
// sends the rest, finishes the request and serves the next.
void return_replying(client_connection* conn);

// The task of connection_loop::room_freed (data: the loop): bodies waiting for room take what is free.
void bodies_room_freed(void* ctx);
