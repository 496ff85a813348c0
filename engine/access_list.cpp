// Evaluates access_control_list ("+" or "-", an IPv4 address and an optional prefix length, comma
// separated; the last matching rule decides, no match refuses). The list is parsed once by server_start,
// which refuses a malformed one; each loop compares the clients it accepts with the parsed rules.
#include "engine/access_list.h"

#include <arpa/inet.h>

#include <cstdio>

#include "engine/error_log.h"
#include "engine/options.h"

namespace {

// Decides whether an IPv4 address may connect, by walking a list of signed address and mask rules.
// There are two routes over the same parser and evaluator: compile_acl stores the rules in the
// context and admitted_by_acl only reads them, while check_acl parses into a local list on each
// call. compile_acl therefore has to run before admitted_by_acl is asked. An unset list admits
// everyone.
bool is_byte(int n) {
    return n >= 0 && n <= 255;
}

// 1 parsed, -1 malformed (logged through the logging connection).
int parse_rules(server_context* ctx, const char* list, std::vector<access_rule>* rules) {
    text_span rule;
    while ((list = next_list_item(list, &rule, nullptr)) != nullptr) {
        char flag = 0;
        int a = 0, b = 0, c = 0, d = 0, consumed = 0;
        int prefix = 32;
        // %n is not counted in sscanf's result, so 5 means the flag and four numbers were read;
        // consumed then marks where an optional "/prefix" begins.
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
        // The unsigned cast turns a negative prefix into a huge one, so a single comparison
        // rejects both /-1 and /33. Without a prefix, 32 stands.
        if (sscanf(rule.ptr + consumed, "/%d", &prefix) == 1 && static_cast<unsigned>(prefix) > 32) {
            log_error(logging_connection(ctx), "%s: bad subnet mask: %d [%s]", "check_acl", prefix, rule.ptr);
            return -1;
        }
        const uint32_t address = static_cast<uint32_t>(a) << 24 | static_cast<uint32_t>(b) << 16 |
                                 static_cast<uint32_t>(c) << 8 | static_cast<uint32_t>(d);
        rules->push_back({flag, address, prefix == 0 ? 0 : 0xffffffffu << (32 - prefix)});
    }
    return 1;
}

int verdict_of(const std::vector<access_rule>& rules, const socket_address* remote) {
    const uint32_t remote_ip = ntohl(remote->sin.sin_addr.s_addr);
    char verdict = '-';
    for (const access_rule& rule : rules) {
        if (rule.address == (remote_ip & rule.mask)) verdict = rule.flag;
    }
    return verdict == '+' ? 1 : 0;
}

}  // namespace

int check_acl(server_context* ctx, const socket_address* remote) {
    const char* list = option_value(ctx, OPT_ACCESS_CONTROL_LIST);
    if (list == nullptr) return 1;
    std::vector<access_rule> rules;
    if (parse_rules(ctx, list, &rules) == -1) return -1;
    return verdict_of(rules, remote);
}

int compile_acl(server_context* ctx) {
    ctx->access_rules.clear();
    const char* list = option_value(ctx, OPT_ACCESS_CONTROL_LIST);
    return list == nullptr ? 1 : parse_rules(ctx, list, &ctx->access_rules);
}

int admitted_by_acl(const server_context* ctx, const socket_address* remote) {
    // Without this test an unset list would leave no rules, and verdict_of would refuse everyone.
    if (option_value(ctx, OPT_ACCESS_CONTROL_LIST) == nullptr) return 1;
    return verdict_of(ctx->access_rules, remote);
}
