// HTTP Digest authentication (RFC 2617, qop "auth", MD5): the Authorization header parser and the
// response check, both pure so tests and fuzzers can call them on bytes, and the store of the nonces an
// engine issued. The store is shared by every worker of one engine and guards itself with its own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "engine/context.h"

// The fields of a Digest Authorization header; each is null when absent, else points into the storage
// given to parse_digest_header.
struct digest_header {
    const char* user;
    const char* uri;
    const char* cnonce;
    const char* response;
    const char* qop;
    const char* nc;
    const char* nonce;
};

enum { DIGEST_HEADER_STORAGE = 512 };

// Reads the value of an Authorization header. Copies what follows "Digest " (at most storage_size - 1
// bytes) into storage and points the fields into it. false when the value does not begin with "Digest "
// (any letter case).
bool parse_digest_header(const char* value, char* storage, size_t storage_size, digest_header* out);

// The MD5 of the texts joined with ":" as 32 lower-case hexadecimal digits (out: 33 bytes). The list
// ends at the first null text, so an absent field ends the joined text there.
void md5_hex_joined(char* out, const char* const* texts, size_t count);

// true when response has 32 characters and equals (ignoring case) the MD5 of HA1, nonce, nc, cnonce, qop
// and the MD5 of method ":" uri. Says nothing about whether the nonce may be used.
bool digest_response_matches(const char* method, const char* ha1, const char* uri, const char* nonce,
                             const char* nc, const char* cnonce, const char* qop, const char* response);

// Nonces live this long after they were issued.
enum { DIGEST_NONCE_LIFETIME_SECONDS = 300, DIGEST_NONCE_CAPACITY = 1024 };

struct digest_nonce_entry {
    uint64_t nonce;
    int64_t issued_at;  // seconds; 0 marks a free slot
    uint32_t last_nc;   // highest nonce count accepted so far, 0 before the first use
};

// At most DIGEST_NONCE_CAPACITY nonces are remembered: when full, an expired one makes room, else the
// oldest is forgotten (its clients are simply challenged again).
struct digest_nonce_store {
    std::mutex lock;
    digest_nonce_entry entries[DIGEST_NONCE_CAPACITY] = {};
};

// A new random nonce, remembered as issued at now.
uint64_t digest_issue_nonce(digest_nonce_store* store, int64_t now);
// true when nonce (decimal text) was issued by this store less than the lifetime before now and nc (1 to
// 8 hexadecimal digits) is above every count already accepted for it; the count is then recorded. A
// replayed request (same or lower count), an expired or a never issued nonce is refused.
bool digest_accept_nonce(digest_nonce_store* store, const char* nonce, const char* nc, int64_t now);

// The engine's store, made on first use.
digest_nonce_store* engine_nonce_store(server_context* ctx);

// Checks the request's Digest credentials against the password file (lines "user:domain:HA1"). Sets
// the request's remote user from the header. 1 when they match a line of authentication_domain and the
// nonce is fresh, else 0.
int match_password_file(client_connection* conn, FILE* fp);
