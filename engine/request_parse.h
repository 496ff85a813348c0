// Request heads as bytes: finding where a head ends as its bytes come (a scan that keeps its place between
// reads), splitting it in place into method, URI, version and headers, the one view of those headers,
// percent-decoding, URI normalisation, query values and the keep-alive rule. Pure functions with no I/O
// and no engine state, so tests and fuzzers can call them on any bytes; safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/engine.h"

// Where the scan for the end of a request head stands between reads. A connection record embeds one,
// so that each read's new bytes are scanned once and a head is never scanned again from its start; all
// zero (a calloc'ed record) is a scan at the first byte of a head. The buffer the bytes sit in may move
// or grow between reads: the scan keeps counts, never pointers.
struct head_scan {
    int32_t taken;       // bytes of the head scanned so far
    int32_t length;      // the head's length once its last line feed was taken, else 0
    int32_t ending;      // how the bytes taken end: 0, 1 after a line feed, 2 after a line feed and a CR
    int32_t control_at;  // one past the first control byte taken (0: none yet)
};

// Takes the stream's next bytes, bytes[0..n), and reports how many of them it took: all of them while
// the head goes on, up to and including its last line feed when they end it, none once it is whole.
int head_scan_take(head_scan* scan, const char* bytes, int n);
// The head's length as the bytes taken so far tell it: positive when whole, 0 when its end is still to
// come, -1 when a control byte came before the last byte taken and no end yet (a later end still wins).
int head_scan_verdict(const head_scan* scan);
// For a buffer that holds the stream from the head's first byte: takes what of buf[0..len) the scan has
// not taken yet, and gives the verdict.
int head_scan_update(head_scan* scan, const char* buf, int len);
// The scan of a head that begins now (the bytes of the one before have gone from the buffer).
void head_scan_reset(head_scan* scan);

// The verdict of a fresh scan of buf[0..len): the length of the head at its start, 0 or -1 as above.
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

// The one view of a parsed head's headers, for the engine (conn_get_header), the front and the web
// socket handshake alike: names compare ignoring letter case, as HTTP's do, and the first header of a
// name gives its value. The value, or null if none has the name.
const char* find_request_header(const request_details* request, const char* name);
// How many of the parsed headers have the name, ignoring case (a name given twice may be refused).
int count_request_headers(const request_details* request, const char* name);
// The value of the index-th header (from 0, in the order sent) that has the name, ignoring case; null
// past the last.
const char* find_request_header_at(const request_details* request, const char* name, int index);

// Decodes src[0..src_len) into dst (dst_len bytes with room for the terminating zero): "%XX" becomes the
// byte, "+" becomes a space when form_encoded. The decoded length, or -1 when dst is too small.
int url_decode(const char* src, size_t src_len, char* dst, size_t dst_len, bool form_encoded);

// In place: after every "/" or "\" drops further separators and any ".." pairs, so no ".." can follow a
// separator and doubled separators collapse.
void normalize_uri(char* uri);

// true when the connection may stay open after this request: the Connection header is exactly
// "keep-alive", or there is none and the version is exactly "1.1".
bool keep_alive_wanted(const request_details* request);
