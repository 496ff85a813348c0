// A request's body: the room that bodies hold (bounded over all connections), collecting a POST body
// once its head has been screened, so that no worker waits for it, and handing its bytes out. Room is
// taken and given back on any thread (an atomic count); a connection's body belongs to its owner.
#pragma once

#include <cstdint>

#include "engine/context.h"

// Body bytes that came in the buffer with the head: those after the head, at most the body's length.
// What follows them in the buffer belongs to the next request.
int64_t body_bytes_with_head(const client_connection* conn);

// Whether a body of this many bytes is small (SMALL_BODY_MAX): it never waits behind larger ones.
inline bool small_body(int64_t bytes) {
    return bytes <= SMALL_BODY_MAX;
}
// Takes bytes of body room unless that would pass what a body of that size may reach (BODY_BYTES_MAX for
// a small body, SMALL_BODIES_ROOM less for the others); false then (nothing taken).
bool reserve_body_room(server_context* ctx, int64_t bytes);
// Gives room back, and posts room_freed to every loop when bodies wait for it.
void release_body_room(server_context* ctx, int64_t bytes);

enum body_step {
    BODY_READY,       // the request goes on: its body is there, or is read on the worker (proxy, not POST)
    BODY_TO_COLLECT,  // the rest of the body is to come: the connection goes back to its loop
    BODY_REFUSED,     // answered (a body larger than all body room, or no memory for it); the request ends
};
// On the worker, once the head passed its screening: the body bytes beyond those that came with the head
// are read as far as they have arrived, when room is free for them.
body_step prepare_request_body(client_connection* conn);

// Up to wanted bytes of the body that follow what was handed out (consumed_content) into out: those
// that came with the head, then the collected ones, then, for a body that was not collected, from the
// socket until the request's deadline. Counts them in consumed_content; the number delivered.
int64_t take_body_bytes(client_connection* conn, char* out, int64_t wanted);

// Frees the request's collected body and gives its room back; the request no longer counts as screened.
void release_request_body(client_connection* conn);
