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

// The one reading of a request head, for the engine, the front and the web socket handshake alike:
// splits buf[0..len) (a whole head as request_head_length found it, its last byte the final line feed)
// in place into the request's method, uri, http_version, headers (names as sent, values without the
// blanks around them) and content_length, the separators turned into zero bytes. 0 on success; -1,
// the head refused as a whole (a 400), when the method is unknown, the version does not begin with
// "HTTP/", the head holds a NUL, another control byte but a tab or a carriage return that ends no line,
// a line is folded onto the one before or is no "name: value" header (a blank before the colon, no
// name), there are more than MAX_REQUEST_HEADERS headers, or Content-Length is anything but digits
// (within 64 bits) or comes more than once.
int parse_request_head(char* buf, int len, request_details* request);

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
