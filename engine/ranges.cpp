// Byte ranges of file replies. Only the first range of a header is served; a header that does not read
// as a byte range is ignored and the whole file is sent, as HTTP asks. A number too large for 64 bits
// stands for "beyond any end" instead of wrapping, and every result is checked against the file size, so
// no reply announces a negative or wrong length. Pure; any thread.
#include "engine/ranges.h"

#include <cstring>

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_space(char c) {
    return c == ' ' || c == '\t';
}

// A byte position as written: its value, INT64_MAX for any beyond it, and its digits without leading
// zeros, so that two positions beyond 64 bits can still be put in order.
struct position {
    int64_t value;
    const char* digits;
    size_t count;
};

// Reads one or more digits at *p and moves *p past them. False (and *p unchanged) when no digit is there.
bool read_position(const char** p, position* out) {
    const char* s = *p;
    if (!is_digit(*s)) return false;
    while (*s == '0' && is_digit(s[1])) ++s;
    out->digits = s;
    int64_t v = 0;
    for (; is_digit(*s); ++s) {
        const int digit = *s - '0';
        v = v > (INT64_MAX - digit) / 10 ? INT64_MAX : v * 10 + digit;
    }
    out->value = v;
    out->count = static_cast<size_t>(s - out->digits);
    *p = s;
    return true;
}

bool position_less(const position& a, const position& b) {
    if (a.value != b.value) return a.value < b.value;
    if (a.count != b.count) return a.count < b.count;
    return memcmp(a.digits, b.digits, a.count) < 0;
}

// True when the first range of the list ends at p: optional blanks, then a comma or the end.
bool at_end_of_first_range(const char* p) {
    while (is_space(*p)) ++p;
    return *p == ',' || *p == '\0';
}

}  // namespace

range_result parse_range(const char* header, int64_t size, int64_t* first, int64_t* length) {
    static const char unit[] = "bytes=";
    if (header == nullptr || strncmp(header, unit, sizeof(unit) - 1) != 0) return RANGE_NONE;
    const char* p = header + sizeof(unit) - 1;
    while (is_space(*p)) ++p;

    if (*p == '-') {
        // "-N": the last N bytes, the whole file when N is at least its size.
        ++p;
        position suffix{};
        if (!read_position(&p, &suffix) || !at_end_of_first_range(p)) return RANGE_NONE;
        if (suffix.value == 0 || size <= 0) return RANGE_UNSATISFIABLE;
        *first = suffix.value >= size ? 0 : size - suffix.value;
        *length = size - *first;
        return RANGE_PARTIAL;
    }

    position a{};
    if (!read_position(&p, &a) || *p != '-') return RANGE_NONE;
    ++p;
    position b{};
    const bool has_last = read_position(&p, &b);  // "A-": to the end
    if (!at_end_of_first_range(p)) return RANGE_NONE;
    if (has_last && position_less(b, a)) return RANGE_NONE;  // not a valid range: ignored, as HTTP asks
    if (a.value >= size) return RANGE_UNSATISFIABLE;
    const int64_t last = !has_last || b.value >= size ? size - 1 : b.value;
    *first = a.value;
    *length = last - a.value + 1;
    return RANGE_PARTIAL;
}
