// Engine start-up and shutdown, the listening sockets, the worker pool and the queue of connections
// whose request may wait, between the loops and the workers. server_start/server_stop
// run on the caller's thread; the queue and the worker count are guarded by the context's lock.
#pragma once

#include "engine/context.h"

// Opens a listener for every listening_ports item: 1 done; on failure closes those made and returns 0
// when a socket could not be bound (worth retrying) or -1 when the list is not valid.
int set_ports_option(server_context* ctx);
// Closes and frees every listening socket of the context.
void close_all_listening_sockets(server_context* ctx);

// Puts a connection whose request may wait at the end of the queue; never waits (the cap on waiting
// connections bounds what it holds). The queue owns it until a worker takes it.
void queue_push(server_context* ctx, client_connection* connection);
// Takes the oldest queued connection (the caller owns it), waiting while the queue is empty; null once
// the engine stops.
client_connection* queue_pop(server_context* ctx);

// Port (host order) of the newest listening socket, 0 when there is none. Lets callers that asked for
// port 0 learn the port the system chose.
int server_listening_port(const server_context* ctx);

// How many connections the kernel holds ready for accept on each listener. New connections come in
// bursts faster than the loops take them, and one that finds the queue full has its
// handshake dropped: its client tries again only after a second. 511 is what Linux servers commonly ask
// for (the kernel caps it at net.core.somaxconn).
enum { LISTEN_BACKLOG = 511 };
// Pause between two attempts to open the listening sockets, and how many attempts are made.
enum { BIND_ATTEMPTS = 31, BIND_RETRY_PAUSE_MS = 500 };
// How long an idle worker polls the queue before it sleeps (microseconds).
enum { QUEUE_POLL_US = 50 };
