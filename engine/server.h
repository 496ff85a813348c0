// Engine start-up and shutdown, the listening sockets, the accept thread, the worker pool and the
// 20-slot queue of accepted sockets between them. server_start/server_stop run on the caller's thread;
// the queue and the worker count are guarded by the context's lock.
#pragma once

#include "engine/context.h"

// Opens a listener for every listening_ports item: 1 done; on failure closes those made and returns 0
// when a socket could not be bound (worth retrying) or -1 when the list is not valid.
int set_ports_option(server_context* ctx);

// Puts an accepted socket in the queue, waiting while it is full. false when the engine stopped while
// waiting (the caller still owns the socket).
bool queue_push(server_context* ctx, const socket_record* sock);
// Takes the oldest queued socket, waiting while the queue is empty. false once the engine stops.
bool queue_pop(server_context* ctx, socket_record* out);

// Port (host order) of the newest listening socket, 0 when there is none. Lets callers that asked for
// port 0 learn the port the system chose.
int server_listening_port(const server_context* ctx);

// Pause between two attempts to open the listening sockets, and how many attempts are made.
enum { BIND_ATTEMPTS = 31, BIND_RETRY_PAUSE_MS = 500 };
