// The accept thread's readiness set: it accepts connections and keeps every connection that no worker
// serves (new ones, and kept-alive ones between requests) until its request head has arrived, and only
// then queues it for a worker. A silent connection so costs a descriptor and a small record, not a
// thread. Runs on the accept thread; workers hand connections back through return_connection.
#pragma once

#include "engine/context.h"

// The accept thread: runs until the engine stops, then closes what it holds, waits for the workers and
// sets the stop state to STOP_ACCEPT_DONE.
void* accept_loop(void* ctx);

// Worker thread: gives a kept-alive connection whose next head has not (wholly) arrived back to the
// accept thread, with the bytes of it already read (conn->data_len bytes of conn->buf). The worker's
// record no longer holds the socket afterwards. false when that failed and the caller must close it.
bool return_connection(client_connection* conn);
// Worker thread: gives a connection whose screened head is in its raw request, and whose body has not
// wholly arrived, to the accept thread, which collects the body (with any room and bytes the worker took
// for it) and queues the connection again once it is whole. false when that failed.
bool return_for_body(client_connection* conn);

// How many connections may wait at once: WAITING_CONNECTIONS_MAX, or half the soft descriptor limit
// when that is lower (never below 16).
int waiting_connections_cap();
