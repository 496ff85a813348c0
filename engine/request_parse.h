// Request heads as bytes: finding where a head ends, splitting it in place into method, URI, version and
// headers, percent-decoding, URI normalisation, query values and the keep-alive rule. Pure functions with
// no I/O and no engine state, so tests and fuzzers can call them on any bytes; safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/engine.h"

// Length of the head (request line, headers and the blank line) at the start of buf: positive when
// complete, 0 when no end was found yet, -1 when a control byte was seen and no complete head follows.
int request_head_length(const char* buf, int len);

// Splits a zero-terminated head in place (the separators become zero bytes) into the request's method,
// uri, http_version and up to MAX_REQUEST_HEADERS headers. 0 on success, -1 when the method is unknown
// or the version does not begin with "HTTP/".
int parse_request_head(char* buf, request_details* request);

// Value of the first header named name (ignoring case) among the parsed headers; null if none.
const char* find_request_header(const request_details* request, const char* name);

// Decodes src[0..src_len) into dst (dst_len bytes with room for the terminating zero): "%XX" becomes the
// byte, "+" becomes a space when form_encoded. The decoded length, or -1 when dst is too small.
int url_decode(const char* src, size_t src_len, char* dst, size_t dst_len, bool form_encoded);

// In place: after every "/" or "\" drops further separators and any ".." pairs, so no ".." can follow a
// separator and doubled separators collapse.
void normalize_uri(char* uri);

// true when the connection may stay open after this request: the Connection header is exactly
// "keep-alive", or there is none and the version is exactly "1.1".
bool keep_alive_wanted(const request_details* request);

// Content-Length as a non-negative decimal count; -1 when absent, negative, not a number or too large.
int64_t parse_content_length(const char* value);
