// Content-Length as the front accepts it. A negative length has no meaning for a body (it would wrap the
// buffer size and the read length), so it is refused like any other text that is not a length; a huge
// one is a length, which the bound then refuses.
#include "front/ContentLength.h"

#include <cstdlib>

std::optional<int64_t> parseContentLength(const char* value) {
    if (value == nullptr) return std::nullopt;
    const char* digits = (*value == '+' || *value == '-') ? value + 1 : value;
    if (*digits == '\0') return std::nullopt;
    for (const char* c = digits; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') return std::nullopt;
    }
    const long long length = std::strtoll(value, nullptr, 10);
    // strtoll saturates: beyond 64 bits a positive value reads as the largest one, a negative as the
    // smallest.
    if (length < 0) return std::nullopt;
    return static_cast<int64_t>(length);
}
