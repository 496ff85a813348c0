// Pure parsing of request heads and URIs, in place in the worker's buffer. No I/O, no engine state:
// every function works on the bytes it is given, so the same code serves the connection loop, the
// tests and the fuzzers. Safe on any thread.
#include "engine/request_parse.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

// A head goes through these functions in order: its end is found, it is cut up in place, and the
// header lookups then read the pieces. Those pieces are pointers into the caller's buffer, so they
// hold only while its bytes stay where they are. The URI is decoded before it is normalised, so
// that separators and dots written as escapes are caught too. Query values are looked up in the
// still encoded string and decoded only once cut out, so an escaped "&" does not end a value.
int request_head_length(const char* buf, int len) {
    int result = 0;
    for (int p = 0; result <= 0 && p < len - 1; ++p) {
        const unsigned char c = static_cast<unsigned char>(buf[p]);
        if (c < 0x80 && (c < 0x20 || c == 0x7f) && c != '\r' && c != '\n') {
            // Keep scanning: a complete head further on still wins.
            result = -1;
        } else if (c == '\n' && buf[p + 1] == '\n') {
            // The length takes in both newlines: in "GET / HTTP/1.0\n\n" the first is at 14, which
            // gives 16.
            result = p + 2;
        } else if (c == '\n' && p + 2 < len && buf[p + 1] == '\r' && buf[p + 2] == '\n') {
            result = p + 3;
        }
    }
    return result;
}

namespace {

// Returns the word at *buf, ends it with zero bytes over every delimiter that follows, and moves *buf
// past them.
char* take_word(char** buf, const char* delimiters) {
    char* begin = *buf;
    char* end = strpbrk(begin, delimiters);
    // With no delimiter left, *buf stops on the terminating zero, so further calls return empty
    // words.
    if (end == nullptr) {
        *buf = begin + strlen(begin);
    } else {
        *buf = end + strspn(end, delimiters);
        memset(end, 0, static_cast<size_t>(*buf - end));
    }
    return begin;
}

bool is_known_method(const char* method) {
    static const char* const methods[] = {"GET", "POST", "HEAD", "CONNECT", "PUT", "DELETE"};
    for (const char* known : methods) {
        if (strcmp(method, known) == 0) return true;
    }
    return false;
}

// Expects a hex digit, which url_decode checks first; 'F' gives 'f' - 'a' + 10 = 15.
int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    return tolower(c) - 'a' + 10;
}

}  // namespace

int parse_request_head(char* buf, request_details* request) {
    while (*buf != '\0' && isspace(static_cast<unsigned char>(*buf))) ++buf;
    request->request_method = take_word(&buf, " ");
    request->uri = take_word(&buf, " ");
    request->http_version = take_word(&buf, "\r\n");
    if (!is_known_method(request->request_method) || strncmp(request->http_version, "HTTP/", 5) != 0) {
        return -1;
    }
    // Leaves just the number, such as "1.1", which keep_alive_wanted compares.
    request->http_version += 5;
    request->num_headers = 0;
    // Headers beyond the limit are dropped without failing the request.
    for (int i = 0; i < MAX_REQUEST_HEADERS; ++i) {
        char* name = take_word(&buf, ": ");
        char* value = take_word(&buf, "\r\n");
        // An empty name means the text has run out.
        if (*name == '\0') break;
        request->http_headers[i].name = name;
        request->http_headers[i].value = value;
        request->num_headers = i + 1;
    }
    return 0;
}

const char* find_request_header(const request_details* request, const char* name) {
    for (int i = 0; i < request->num_headers; ++i) {
        if (strcasecmp(name, request->http_headers[i].name) == 0) return request->http_headers[i].value;
    }
    return nullptr;
}

int url_decode(const char* src, size_t src_len, char* dst, size_t dst_len, bool form_encoded) {
    if (dst_len == 0) return -1;
    size_t i = 0;
    size_t j = 0;
    // j never passes i, so dst may be src itself, as dispatch_request has it.
    for (; i < src_len && j < dst_len - 1; ++i, ++j) {
        const unsigned char c = static_cast<unsigned char>(src[i]);
        // An escape that is cut short or not hex is copied as it stands: "%4" stays "%4".
        if (c == '%' && i + 2 < src_len && isxdigit(static_cast<unsigned char>(src[i + 1])) &&
            isxdigit(static_cast<unsigned char>(src[i + 2]))) {
            dst[j] = static_cast<char>(hex_value(static_cast<unsigned char>(src[i + 1])) << 4 |
                                       hex_value(static_cast<unsigned char>(src[i + 2])));
            i += 2;
        } else if (form_encoded && c == '+') {
            dst[j] = ' ';
        } else {
            dst[j] = static_cast<char>(c);
        }
    }
    dst[j] = '\0';
    // Input left over means dst was full. The length also counts decoded zero bytes, so a caller
    // can compare it with strlen to find them.
    return i >= src_len ? static_cast<int>(j) : -1;
}

// The dots are dropped, not resolved to a parent: "/a//..b" becomes "/a/b".
void normalize_uri(char* uri) {
    char* out = uri;
    const char* in = uri;
    while (*in != '\0') {
        *out++ = *in++;
        if (in[-1] == '/' || in[-1] == '\\') {
            while (*in == '/' || *in == '\\') ++in;
            while (in[0] == '.' && in[1] == '.') in += 2;
        }
    }
    *out = '\0';
}

bool keep_alive_wanted(const request_details* request) {
    const char* connection = find_request_header(request, "Connection");
    // A Connection header decides alone, whatever the version.
    if (connection != nullptr) return strcmp(connection, "keep-alive") == 0;
    return request->http_version != nullptr && strcmp(request->http_version, "1.1") == 0;
}

int64_t parse_content_length(const char* value) {
    // strtoll would accept leading blanks and a sign; asking for a digit first rules them out.
    if (value == nullptr || !isdigit(static_cast<unsigned char>(*value))) return -1;
    char* end = nullptr;
    errno = 0;
    const long long length = strtoll(value, &end, 10);
    while (*end == ' ' || *end == '\t') ++end;
    if (errno != 0 || *end != '\0') return -1;
    return length;
}

int query_get_value(const char* data, size_t data_length, const char* name, char* destination,
                    size_t destination_size) {
    if (destination == nullptr || destination_size == 0) return -1;
    destination[0] = '\0';
    if (data == nullptr || name == nullptr) return -1;
    const size_t name_len = strlen(name);
    const char* end = data + data_length;
    // The bound keeps p[name_len] inside data, which needs no terminating zero.
    for (const char* p = data; p + name_len < end; ++p) {
        // A name counts only at the start or after "&", so "b" is not found in "ab=1".
        if ((p == data || p[-1] == '&') && p[name_len] == '=' && strncasecmp(name, p, name_len) == 0) {
            p += name_len + 1;
            const char* stop = static_cast<const char*>(memchr(p, '&', static_cast<size_t>(end - p)));
            if (stop == nullptr) stop = end;
            const size_t value_len = static_cast<size_t>(stop - p);
            // The encoded length must fit: "%41" needs 4 bytes of room though it decodes to one
            // character.
            return value_len < destination_size
                       ? url_decode(p, value_len, destination, destination_size, true)
                       : -1;
        }
    }
    return -1;
}
