// Evaluates access_control_list ("+" or "-", an IPv4 address and an optional prefix length, comma
// separated; the last matching rule decides, no match refuses). Called by the accept thread for every
// connection and once by server_start to validate the list; logs through the logging connection.
#include "engine/access_list.h"

#include <arpa/inet.h>

#include <cstdio>

#include "engine/error_log.h"
#include "engine/options.h"

namespace {

bool is_byte(int n) {
    return n >= 0 && n <= 255;
}

}  // namespace

int check_acl(server_context* ctx, const socket_address* remote) {
    const char* list = option_value(ctx, OPT_ACCESS_CONTROL_LIST);
    if (list == nullptr) return 1;
    const uint32_t remote_ip = ntohl(remote->sin.sin_addr.s_addr);
    char verdict = '-';
    text_span rule;
    while ((list = next_list_item(list, &rule, nullptr)) != nullptr) {
        char flag = 0;
        int a = 0, b = 0, c = 0, d = 0, consumed = 0;
        int prefix = 32;
        if (sscanf(rule.ptr, "%c%d.%d.%d.%d%n", &flag, &a, &b, &c, &d, &consumed) != 5) {
            log_error(logging_connection(ctx), "%s: subnet must be [+|-]x.x.x.x[/x]", "check_acl");
            return -1;
        }
        if (flag != '+' && flag != '-') {
            log_error(logging_connection(ctx), "%s: flag must be + or -: [%s]", "check_acl", rule.ptr);
            return -1;
        }
        if (!is_byte(a) || !is_byte(b) || !is_byte(c) || !is_byte(d)) {
            log_error(logging_connection(ctx), "%s: bad ip address: [%s]", "check_acl", rule.ptr);
            return -1;
        }
        if (sscanf(rule.ptr + consumed, "/%d", &prefix) == 1 && static_cast<unsigned>(prefix) > 32) {
            log_error(logging_connection(ctx), "%s: bad subnet mask: %d [%s]", "check_acl", prefix, rule.ptr);
            return -1;
        }
        const uint32_t rule_ip = static_cast<uint32_t>(a) << 24 | static_cast<uint32_t>(b) << 16 |
                                 static_cast<uint32_t>(c) << 8 | static_cast<uint32_t>(d);
        const uint32_t mask = prefix == 0 ? 0 : 0xffffffffu << (32 - prefix);
        if (rule_ip == (remote_ip & mask)) verdict = flag;
    }
    return verdict == '+' ? 1 : 0;
}
