// Connections whose caller the program's check refused at accept (server_callbacks::check_caller). Each
// is sent the refusal at once, without its head being waited for, and its sending side is shut. A few
// are then held, what they send read and dropped, until the client ends its side or
// REFUSED_CALLER_LINGER_MS pass, so that a head still on its way does not turn the close into a reset
// that could cut the refusal short; past REFUSED_CALLERS_HELD a refused connection is closed at once. So
// a caller that may not use the server holds at most those few descriptors and no memory beyond this
// fixed table, and never a place among the connections that wait. Each loop has its table; the bound
// holds for the process (server_context::refused_callers_held). On the table's loop only.
#pragma once

#include "engine/context.h"

struct refused_callers;

struct refused_caller {
    refused_callers* owner;
    byte_stream stream;  // its descriptor -1 while the place is free
    loop_timer linger;
};

struct refused_callers {
    server_context* ctx = nullptr;
    dispatcher* loop = nullptr;
    refused_caller held[REFUSED_CALLERS_HELD] = {};
    int32_t count = 0;
};

// Prepares the table for the loop.
void refused_callers_open(refused_callers* set, server_context* ctx, dispatcher* loop);
// Closes every connection the table holds.
void refused_callers_close(refused_callers* set);

// Takes a just accepted socket whose caller was refused: sends the refusal (not on a TLS connection,
// whose handshake has not begun) and holds or closes the connection.
void refuse_caller(refused_callers* set, int sock, bool is_tls);
