// Pure parsing of request heads and URIs: the scan for a head's end, which takes each byte once however
// the reads split the stream, and the reading of a whole head in place in the connection's buffer. No
// I/O, no engine state: every function works on the bytes (or the scan) it is given, so the same code
// serves the connection loop, the tests and the fuzzers. Safe on any thread.
#include "engine/request_parse.h"

#include <strings.h>

#include <cctype>
#include <cstdint>
#include <cstring>

namespace {

bool is_control_byte(unsigned char c) {
    return c < 0x80 && (c < 0x20 || c == 0x7f) && c != '\r' && c != '\n';
}

}  // namespace

int head_scan_take(head_scan* scan, const char* bytes, int n) {
    int i = 0;
    while (scan->length == 0 && i < n) {
        const unsigned char c = static_cast<unsigned char>(bytes[i++]);
        ++scan->taken;
        if (c == '\n') {
            // A line feed after a line feed, or after a line feed and a carriage return, ends the head.
            if (scan->ending != 0) scan->length = scan->taken;
            scan->ending = 1;
        } else {
            scan->ending = c == '\r' && scan->ending == 1 ? 2 : 0;
            if (scan->control_at == 0 && is_control_byte(c)) scan->control_at = scan->taken;
        }
    }
    return i;
}

int head_scan_verdict(const head_scan* scan) {
    if (scan->length > 0) return scan->length;
    // A control byte counts once a byte follows it: until then the same bytes, split elsewhere, would
    // not have shown it yet.
    return scan->control_at != 0 && scan->control_at < scan->taken ? -1 : 0;
}

int head_scan_update(head_scan* scan, const char* buf, int len) {
    if (len > scan->taken) head_scan_take(scan, buf + scan->taken, len - scan->taken);
    return head_scan_verdict(scan);
}

void head_scan_reset(head_scan* scan) {
    *scan = head_scan{};
}

int request_head_length(const char* buf, int len) {
    head_scan scan{};
    return head_scan_update(&scan, buf, len);
}

namespace {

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

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// The characters of a header name (an HTTP token).
bool is_name_char(unsigned char c) {
    return isalnum(c) || (c != 0 && strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

// A head holds printable bytes, bytes of 0x80 and above, tabs, and line feeds, each of these optionally
// after one carriage return. A NUL would end the text every reader after us sees, and a carriage return
// that ends no line is a line break to some readers and none to others.
bool head_bytes_are_text(const char* buf, int len) {
    for (int i = 0; i < len; ++i) {
        const unsigned char c = static_cast<unsigned char>(buf[i]);
        if (c == '\r') {
            if (i + 1 >= len || buf[i + 1] != '\n') return false;
        } else if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7f) {
            return false;
        }
    }
    return true;
}

// The line at *at, ended by its line feed (and the carriage return before it) turned into zero bytes;
// *at moves to the next line. The head ends in a line feed, so every line has one.
char* take_line(char** at, char* end) {
    char* line = *at;
    char* feed = static_cast<char*>(memchr(line, '\n', static_cast<size_t>(end - line)));
    *at = feed + 1;
    *feed = '\0';
    if (feed > line && feed[-1] == '\r') feed[-1] = '\0';
    return line;
}

// The word at *at, up to the next space (turned into zero bytes with the spaces after it).
char* take_word(char** at) {
    char* word = *at;
    char* p = word;
    while (*p != '\0' && *p != ' ') ++p;
    while (*p == ' ') *p++ = '\0';
    *at = p;
    return word;
}

// One header line, split in place at its colon: the name must be a token right before the colon, the
// value loses its surrounding blanks. false for a line that is no header: one that continues the line
// before it (it begins with a blank), one without a colon, one whose name is empty or holds other
// characters (a blank before the colon among them).
bool split_header(char* line, request_header* header) {
    if (is_blank(line[0])) return false;
    char* colon = strchr(line, ':');
    if (colon == nullptr || colon == line) return false;
    for (const char* c = line; c < colon; ++c) {
        if (!is_name_char(static_cast<unsigned char>(*c))) return false;
    }
    *colon = '\0';
    char* value = colon + 1;
    while (is_blank(*value)) ++value;
    char* value_end = value + strlen(value);
    while (value_end > value && is_blank(value_end[-1])) *--value_end = '\0';
    header->name = line;
    header->value = value;
    return true;
}

// A body length is decimal digits and nothing else (the blanks around it are gone with the value's): no
// sign, no base, no exponent, no list, and nothing past what 64 bits hold. -1 for anything else.
int64_t body_length_of(const char* value) {
    if (*value == '\0') return -1;
    int64_t length = 0;
    for (const char* c = value; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') return -1;
        const int digit = *c - '0';
        if (length > (INT64_MAX - digit) / 10) return -1;
        length = length * 10 + digit;
    }
    return length;
}

// The one body length the headers declare: -1 without Content-Length, -2 when it is no length or is
// given more than once. Two Content-Length headers are refused even when they agree, as is "5, 5": one
// rule for every second spelling of a length, which no client of this server sends and on which readers
// that take the first, the last or the list would part ways.
int64_t declared_body_length(const request_details* request) {
    const char* value = find_request_header(request, "Content-Length");
    if (value == nullptr) return -1;
    if (count_request_headers(request, "Content-Length") > 1) return -2;
    const int64_t length = body_length_of(value);
    return length < 0 ? -2 : length;
}

}  // namespace

int parse_request_head(char* buf, int len, request_details* request) {
    request->num_headers = 0;
    request->content_length = -1;
    request->request_method = nullptr;
    request->uri = nullptr;
    request->http_version = nullptr;
    if (len <= 0 || buf[len - 1] != '\n') return -1;
    // Whatever is refused, the head's text ends with the head: nothing after it is read as part of it.
    const auto refuse = [&] {
        buf[len - 1] = '\0';
        request->content_length = -1;
        return -1;
    };
    const bool text = head_bytes_are_text(buf, len);
    char* const end = buf + len;
    char* at = buf;
    // Blank lines and blanks before the request line are let go, as they always were.
    while (at < end && (is_blank(*at) || *at == '\r' || *at == '\n')) ++at;
    if (at == end) return refuse();
    char* line = take_line(&at, end);
    request->request_method = take_word(&line);
    request->uri = take_word(&line);
    request->http_version = line;
    if (!text || !is_known_method(request->request_method) ||
        strncmp(request->http_version, "HTTP/", 5) != 0) {
        return refuse();
    }
    request->http_version += 5;
    // Every line up to the blank one that ends the head is a header. One that is not, or one more than
    // the engine keeps, makes the whole head unreadable rather than cut short, so that no reader after
    // this one finds a header that this one did not see.
    while (at < end) {
        line = take_line(&at, end);
        if (*line == '\0') break;
        if (request->num_headers == MAX_REQUEST_HEADERS) return refuse();
        if (!split_header(line, &request->http_headers[request->num_headers])) return refuse();
        ++request->num_headers;
    }
    const int64_t length = declared_body_length(request);
    if (length < -1) return refuse();
    request->content_length = length;
    return 0;
}

const char* find_request_header_at(const request_details* request, const char* name, int index) {
    for (int i = 0; i < request->num_headers; ++i) {
        if (strcasecmp(name, request->http_headers[i].name) == 0 && index-- == 0)
            return request->http_headers[i].value;
    }
    return nullptr;
}

const char* find_request_header(const request_details* request, const char* name) {
    return find_request_header_at(request, name, 0);
}

int count_request_headers(const request_details* request, const char* name) {
    int count = 0;
    while (find_request_header_at(request, name, count) != nullptr) ++count;
    return count;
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
