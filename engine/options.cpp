// The option table (index, short name, long name, default) and the list readers every other engine unit
// uses to look inside option texts. Constant data and pure functions; no locks needed.
#include "engine/options.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

const option_row option_table[NUM_OPTIONS + 1] = {
    {"C", "cgi_extensions", ".cgi,.pl,.php"},
    {"E", "cgi_environment", nullptr},
    {"G", "put_delete_passwords_file", nullptr},
    {"I", "cgi_interpreter", nullptr},
    {"P", "protect_uri", nullptr},
    // A reserved placeholder name: digest realms need some text until the embedder sets its own.
    {"R", "authentication_domain", "example.com"},
    {"S", "ssi_extensions", ".shtml,.shtm"},
    {"a", "access_log_file", nullptr},
    {"c", "ssl_chain_file", nullptr},
    {"d", "enable_directory_listing", "yes"},
    {"e", "error_log_file", nullptr},
    {"g", "global_passwords_file", nullptr},
    {"i", "index_files", "index.html,index.htm,index.cgi"},
    {"k", "enable_keep_alive", "no"},
    {"l", "access_control_list", nullptr},
    {"M", "max_request_size", "16384"},
    {"m", "extra_mime_types", nullptr},
    {"p", "listening_ports", "8080"},
    {"r", "document_root", "."},
    {"s", "ssl_certificate", nullptr},
    {"t", "num_threads", "10"},
    {"u", "run_as_user", nullptr},
    // Seconds a request may take to arrive, head and body together, from its first awaited byte; without
    // it, clients that connect and stay silent, or send a byte now and then, would be kept for ever.
    {"T", "request_timeout", "30"},
    // Connection loops; unset: one per core the process may run on.
    {"L", "num_loops", nullptr},
    {nullptr, nullptr, nullptr},
};

int option_index(const char* name) {
    if (name == nullptr) return -1;
    for (int i = 0; option_table[i].long_name != nullptr; ++i) {
        if (strcmp(option_table[i].short_name, name) == 0 || strcmp(option_table[i].long_name, name) == 0) {
            return i;
        }
    }
    return -1;
}

const char* next_list_item(const char* list, text_span* item, text_span* value) {
    if (list == nullptr || *list == '\0') return nullptr;
    item->ptr = list;
    const char* comma = strchr(list, ',');
    const char* rest;
    if (comma == nullptr) {
        item->len = strlen(list);
        rest = list + item->len;
    } else {
        item->len = static_cast<size_t>(comma - list);
        rest = comma + 1;
    }
    if (value != nullptr) {
        const char* eq = static_cast<const char*>(memchr(item->ptr, '=', item->len));
        if (eq != nullptr) {
            value->ptr = eq + 1;
            value->len = item->len - static_cast<size_t>(eq - item->ptr) - 1;
            item->len = static_cast<size_t>(eq - item->ptr);
        } else {
            value->ptr = item->ptr + item->len;
            value->len = 0;
        }
    }
    return rest;
}

bool match_suffix_list(const char* list, const char* text, size_t text_len) {
    text_span item;
    while ((list = next_list_item(list, &item, nullptr)) != nullptr) {
        if (item.len > 0 && item.len < text_len &&
            strncasecmp(text + text_len - item.len, item.ptr, item.len) == 0) {
            return true;
        }
    }
    return false;
}

int option_int(const server_context* ctx, int index) {
    const char* value = option_value(ctx, index);
    return value == nullptr ? 0 : atoi(value);
}
