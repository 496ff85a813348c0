// The Range request header of a file reply, checked against the file size. Pure; any thread.
#pragma once

#include <cstdint>

enum range_result { RANGE_NONE, RANGE_PARTIAL, RANGE_UNSATISFIABLE };

// Reads "bytes=FIRST-[LAST]" or "bytes=-SUFFIX". RANGE_NONE: no usable range, send the whole file;
// RANGE_PARTIAL: send length bytes from first (LAST is clamped to the end of the file);
// RANGE_UNSATISFIABLE: the range starts at or past the end (reply 416).
range_result parse_range(const char* header, int64_t size, int64_t* first, int64_t* length);
