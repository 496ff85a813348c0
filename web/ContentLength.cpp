// Content-Length as the front accepts it. A negative length has no meaning for a body (it would wrap the
// buffer size and the read length), so it is refused like any other text that is not a length.
#include "web/ContentLength.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

std::optional<int32_t> parseContentLength(const char* value) {
    if (value == nullptr) return std::nullopt;
    const char* digits = (*value == '+' || *value == '-') ? value + 1 : value;
    if (*digits == '\0') return std::nullopt;
    for (const char* c = digits; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') return std::nullopt;
    }
    errno = 0;
    const long long length = std::strtoll(value, nullptr, 10);
    if (errno == ERANGE || length < 0 || length > INT32_MAX) return std::nullopt;
    return static_cast<int32_t>(length);
}
