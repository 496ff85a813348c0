// The Range request header of a file reply, checked against the file size. Pure; any thread.
#pragma once

#include <cstdint>

enum range_result { RANGE_NONE, RANGE_PARTIAL, RANGE_UNSATISFIABLE };

// Reads the first range of "bytes=FIRST-[LAST]" or "bytes=-SUFFIX" (more ranges after a comma are
// ignored). RANGE_NONE: no usable range, send the whole file; RANGE_PARTIAL: send length bytes from
// first, where 0 <= first, 1 <= length and first + length <= size (LAST is clamped to the end of the
// file, a SUFFIX of at least the size means the whole file); RANGE_UNSATISFIABLE: the range starts at or
// past the end, or asks for no bytes (reply 416).
range_result parse_range(const char* header, int64_t size, int64_t* first, int64_t* length);
