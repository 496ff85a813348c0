// Byte ranges of file replies. Only the first range of a header is served. Checking the numbers against
// the file size keeps a reply from announcing a negative or wrong length. Pure; any thread.
#include "engine/ranges.h"

#include <cinttypes>
#include <cstdio>

range_result parse_range(const char* header, int64_t size, int64_t* first, int64_t* length) {
    if (header == nullptr) return RANGE_NONE;
    int64_t a = 0;
    int64_t b = 0;
    const int fields = sscanf(header, "bytes=%" SCNd64 "-%" SCNd64, &a, &b);
    if (fields < 1) return RANGE_NONE;
    if (a < 0) {
        // "bytes=-N": the last N bytes.
        const int64_t suffix = -a;
        if (suffix == 0 || size == 0) return RANGE_UNSATISFIABLE;
        *first = suffix >= size ? 0 : size - suffix;
        *length = size - *first;
        return RANGE_PARTIAL;
    }
    if (a >= size) return RANGE_UNSATISFIABLE;
    if (fields == 2) {
        if (b < a) return RANGE_NONE;  // not a valid range: ignored, as HTTP asks
        if (b >= size) b = size - 1;
        *length = b - a + 1;
    } else {
        *length = size - a;
    }
    *first = a;
    return RANGE_PARTIAL;
}
