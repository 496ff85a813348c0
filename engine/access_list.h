// The access list: admits or refuses a client by its IPv4 address before its connection is queued.
// server_start parses the immutable access_control_list setting once (compile_acl); the loops
// then only compare addresses. check_acl parses and evaluates in one go. Safe on any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/context.h"

// 1 allowed, 0 refused, -1 the list is malformed (the reason has been logged).
int check_acl(server_context* ctx, const socket_address* remote);

// Parses the list into ctx->access_rules; 1 when it parses (or is unset), -1 when malformed (logged).
int compile_acl(server_context* ctx);

// The verdict of the rules compile_acl stored: 1 allowed, 0 refused.
int admitted_by_acl(const server_context* ctx, const socket_address* remote);
