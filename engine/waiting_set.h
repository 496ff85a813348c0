// The set of connections that no worker serves: new ones and kept-alive ones until their request head has
// arrived, and screened POSTs until their body has, each watched on the connection thread's dispatcher
// with a deadline timer there. A whole head (or body) takes the connection out of the set and into the
// queue for a worker; a worker hands it back by a post. So a silent connection costs a descriptor and a
// small record, not a thread, and a connection is at every moment either in the set (connection thread),
// queued, or with one worker. Runs on the connection thread, except return_connection and return_for_body.
#pragma once

#include "engine/context.h"

struct waiting_set {
    server_context* ctx = nullptr;
    // Waiting for their head or the rest of their body, earliest deadline first: the first closed when
    // the set is full.
    client_connection* first = nullptr;
    client_connection* last = nullptr;
    int32_t count = 0;
    // Bodies waiting for room, oldest first: unwatched, unread, their deadline armed.
    client_connection* room_first = nullptr;
    client_connection* room_last = nullptr;
    int32_t room_count = 0;
    int32_t cap = WAITING_CONNECTIONS_MAX;
    int32_t buf_size = 0;  // max_request_size: the most a head may take
};

// Prepares the set of ctx's connection thread and makes it ctx->waiting.
void waiting_set_open(waiting_set* set, server_context* ctx);
// Closes every connection the set holds; what posts still bring is closed as it comes.
void waiting_set_close(waiting_set* set);

// Closes the connections nearest their deadline, then the bodies waiting longest for room, until one more
// fits under the cap. false when all held connections are queued for a worker: nothing can be closed.
bool waiting_set_make_room(waiting_set* set);
// Whether one more connection fits under the cap without closing any.
bool waiting_set_has_room(const waiting_set* set);
// Closes the kept connection that has waited longest for its next request without sending a byte of it,
// so that its descriptor goes back to the reserve; false when the set holds none.
bool waiting_set_close_oldest_idle(waiting_set* set);

// A connection just accepted (its deadline set): queued at once when its whole head came with it, else
// watched until it has. Never refused: the caller made room.
void admit_connection(waiting_set* set, client_connection* connection);

// Worker thread: posts a kept-alive connection whose next head has not (wholly) arrived back to the
// connection thread, with the bytes of it already read (conn->data_len bytes of conn->buf). The record is
// the connection thread's afterwards. false when that failed and the caller must close it.
bool return_connection(client_connection* conn);
// Worker thread: posts a connection whose screened head is in its raw request, and whose body has not
// wholly arrived, to the connection thread, which collects the body (with any room and bytes the worker
// took for it) and queues the connection again once it is whole. The head's bytes as they came go back
// into its buffer. false when that failed and the caller must close it.
bool return_for_body(client_connection* conn);

// The task of server_context::room_freed (data: the context): bodies waiting for room take what is free.
void bodies_room_freed(void* ctx);
