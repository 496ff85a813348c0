// The optional features the request dispatch, start-up and connection I/O reach: Digest authorisation,
// PUT, CGI, SSI, TLS and the forwarding proxy, one unit each (digest_auth, put_delete, cgi, ssi, tls,
// forward_proxy). Each is called on the thread owning the connection (set_ssl_option on the starting
// thread, before any other engine thread exists).
#pragma once

#include "engine/context.h"

// 1 when the request may go on (no password file applies, or its Digest credentials match), else 0.
int check_authorization(client_connection* conn, const char* path);
// Records 401 and sends the Digest challenge with a newly issued nonce.
void send_authorization_request(client_connection* conn);
// 1 when the request carries valid credentials of put_delete_passwords_file.
int put_delete_authorized(client_connection* conn);
// Stores the request body at path (PUT).
void store_put_body(client_connection* conn, const char* path);
// Runs the CGI program at path and relays its reply.
void run_cgi(client_connection* conn, const char* path);
// Sends the file at path with its server-side includes expanded.
void serve_ssi_file(client_connection* conn, const char* path);
// Serves a request on a proxy ("p") port whose URI is not a local path.
void forward_proxy_request(client_connection* conn);
// Closes and frees the connection's outbound proxy peer, if it has one (when the client connection ends).
void close_proxy_peer(client_connection* conn);

// Start-up: creates the TLS server context when ssl_certificate is set. 1 success, 0 failure (logged).
int set_ssl_option(server_context* ctx);
// Frees the TLS server context made by set_ssl_option.
void free_ssl_context(ssl_ctx_st* ssl_ctx);
// Creates the TLS stream of an accepted TLS socket and runs the server handshake: 1 on success.
int attach_tls(client_connection* conn);
// TLS stream I/O with the semantics of recv/send (bytes, 0 at end, negative on error) and release.
int tls_read(ssl_st* ssl, void* buf, int len);
int tls_write(ssl_st* ssl, const void* buf, int len);
void free_tls_stream(ssl_st* ssl);

// A reply sent without a length ends only when the connection does: when the connection would stay open
// for another request, its sending side is shut down so that the client sees where the reply ends.
void end_unframed_reply(client_connection* conn);
