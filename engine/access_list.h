// The access list: admits or refuses a client by its IPv4 address before its connection is queued.
// Reads only the immutable access_control_list setting; safe on any thread.
#pragma once

#include "engine/context.h"

// 1 allowed, 0 refused, -1 the list is malformed (the reason has been logged).
int check_acl(server_context* ctx, const socket_address* remote);
