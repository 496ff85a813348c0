// The optional features for builds that carry none of them. They refuse rather than pretend: TLS options
// fail the start, password protection always demands credentials that cannot succeed, CGI and SSI files
// are answered 501, and proxy ports answer nothing. Safe on any thread (no state).
#include <sys/stat.h>
#include <cstring>

#include "engine/error_log.h"
#include "engine/extras.h"
#include "engine/options.h"

namespace {

bool path_has_password_file(const char* path) {
    // Without Digest support a directory guarded by its own password file must stay closed.
    char candidate[260];
    struct stat st;
    if (stat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
        snprintf(candidate, sizeof(candidate), "%s/.htpasswd", path);
    } else {
        const char* slash = strrchr(path, '/');
        const int dir_len = slash == nullptr ? 1 : static_cast<int>(slash - path);
        snprintf(candidate, sizeof(candidate), "%.*s/.htpasswd", dir_len, slash == nullptr ? "." : path);
    }
    return stat(candidate, &st) == 0;
}

}  // namespace

int check_authorization(client_connection* conn, const char* path) {
    if (option_value(conn->ctx, OPT_GLOBAL_PASSWORDS_FILE) != nullptr) return 0;
    text_span prefix, file;
    for (const char* list = option_value(conn->ctx, OPT_PROTECT_URI);
         (list = next_list_item(list, &prefix, &file)) != nullptr;) {
        if (strncmp(conn->request.uri, prefix.ptr, prefix.len) == 0) return 0;
    }
    return path_has_password_file(path) ? 0 : 1;
}

void send_authorization_request(client_connection* conn) {
    reply_error(conn, 403, "Forbidden", "%s", "Authentication is not available");
}

int put_delete_authorized(client_connection*) {
    return 0;
}

void store_put_body(client_connection* conn, const char*) {
    reply_error(conn, 501, "Not Implemented", "Method %s is not implemented", conn->request.request_method);
}

void run_cgi(client_connection* conn, const char*) {
    reply_error(conn, 501, "Not Implemented", "%s", "CGI is not available");
}

void serve_ssi_file(client_connection* conn, const char*) {
    reply_error(conn, 501, "Not Implemented", "%s", "SSI is not available");
}

void forward_proxy_request(client_connection*) {}

int set_ssl_option(server_context* ctx) {
    if (option_value(ctx, OPT_SSL_CERTIFICATE) == nullptr) return 1;
    log_error(logging_connection(ctx), "%s: TLS is not available", "set_ssl_option");
    return 0;
}

void free_ssl_context(ssl_ctx_st*) {}

int attach_tls(client_connection*) {
    return 0;
}

int tls_read(ssl_st*, void*, int) {
    return -1;
}

int tls_write(ssl_st*, const void*, int) {
    return -1;
}

void free_tls_stream(ssl_st*) {}
