// The optional features the request dispatch, start-up and connection I/O reach: Digest authorisation,
// PUT, CGI, SSI, TLS, directory listings and the forwarding proxy, one unit each in engine/extras/ (a
// target of its own, pserver_engine_extras). The declarations are weak: an engine linked without the
// extras sees every one of them as null, and engine_extras_linked() tells which build it is, so the core
// asks once instead of calling into nothing. Each is called on the thread owning the connection
// (set_ssl_option on the starting thread, before any other engine thread exists).
#pragma once

#include "engine/context.h"

#define ENGINE_EXTRA __attribute__((weak))

struct rooted_file;

// 1 when the request may go on (no password file applies, or its Digest credentials match), else 0.
// file: path already opened below the document root, or null.
ENGINE_EXTRA int check_authorization(client_connection* conn, const char* path, const rooted_file* file);
// Records 401 and sends the Digest challenge with a newly issued nonce.
ENGINE_EXTRA void send_authorization_request(client_connection* conn);
// 1 when the request carries valid credentials of put_delete_passwords_file.
ENGINE_EXTRA int put_delete_authorized(client_connection* conn);
// Stores the request body at path (PUT).
ENGINE_EXTRA void store_put_body(client_connection* conn, const char* path);
// Runs the CGI program at path and relays its reply.
ENGINE_EXTRA void run_cgi(client_connection* conn, const char* path);
// Sends the file at path with its server-side includes expanded.
ENGINE_EXTRA void serve_ssi_file(client_connection* conn, const char* path);
// Serves a request on a proxy ("p") port whose URI is not a local path.
ENGINE_EXTRA void forward_proxy_request(client_connection* conn);
// Closes and frees the connection's outbound proxy peer, if it has one (when the client connection ends).
ENGINE_EXTRA void close_proxy_peer(client_connection* conn);

// Start-up: creates the TLS server context when ssl_certificate is set. 1 success, 0 failure (logged).
ENGINE_EXTRA int set_ssl_option(server_context* ctx);
// Frees the TLS server context made by set_ssl_option.
ENGINE_EXTRA void free_ssl_context(ssl_ctx_st* ssl_ctx);
// Runs the server handshake on an accepted TLS socket, the connection's stream becoming TLS (freed with
// the stream, also when the handshake failed): 1 on success.
ENGINE_EXTRA int attach_tls(client_connection* conn);
// Sends the listing of the directory at path.
ENGINE_EXTRA void serve_listing(client_connection* conn, const char* path);
// Frees a context's Digest nonce store.
ENGINE_EXTRA void free_nonce_store(digest_nonce_store* store);

// True when the extras are linked in: they come as one set, so one of them stands for all.
inline bool engine_extras_linked() {
    return &attach_tls != nullptr;
}
