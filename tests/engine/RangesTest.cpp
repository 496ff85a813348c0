// The Range header reader on its own, across file sizes from empty to the largest a 64-bit offset holds:
// what it serves, what it refuses, what it ignores, and that no number wraps into a negative or
// oversized length.
#include <gtest/gtest.h>

#include <cstdint>

#include "engine/ranges.h"

namespace {

constexpr int64_t kMax = INT64_MAX;

TEST(ParseRange, FirstRangeReadAgainstTheSize) {
    struct Row {
        const char* header;
        int64_t size;
        range_result result;
        int64_t first;
        int64_t length;
    } rows[] = {
        {"bytes=0-0", 1, RANGE_PARTIAL, 0, 1},
        {"bytes=0-", 1, RANGE_PARTIAL, 0, 1},
        {"bytes=1-", 1, RANGE_UNSATISFIABLE, 0, 0},
        {"bytes=-1", 1, RANGE_PARTIAL, 0, 1},
        {"bytes=-2", 1, RANGE_PARTIAL, 0, 1},
        {"bytes=0-", 0, RANGE_UNSATISFIABLE, 0, 0},
        {"bytes=-5", 0, RANGE_UNSATISFIABLE, 0, 0},
        {"bytes=-0", 100, RANGE_UNSATISFIABLE, 0, 0},
        {"bytes=10-19,30-39", 100, RANGE_PARTIAL, 10, 10},  // only the first range is served
        {"bytes= 10-19 , 30-39", 100, RANGE_PARTIAL, 10, 10},
        {"bytes=0010-0019", 100, RANGE_PARTIAL, 10, 10},
        // Numbers at and past 64 bits stand for "beyond the end".
        {"bytes=-9223372036854775808", 100, RANGE_PARTIAL, 0, 100},
        {"bytes=-9223372036854775807", kMax, RANGE_PARTIAL, 0, kMax},
        {"bytes=-9223372036854775806", kMax, RANGE_PARTIAL, 1, kMax - 1},
        {"bytes=-18446744073709551616", kMax, RANGE_PARTIAL, 0, kMax},
        {"bytes=9223372036854775806-", kMax, RANGE_PARTIAL, kMax - 1, 1},
        {"bytes=9223372036854775807-", kMax, RANGE_UNSATISFIABLE, 0, 0},
        {"bytes=18446744073709551615-", kMax, RANGE_UNSATISFIABLE, 0, 0},
        {"bytes=0-18446744073709551615", kMax, RANGE_PARTIAL, 0, kMax},
        {"bytes=0-9223372036854775807", 100, RANGE_PARTIAL, 0, 100},
        {"bytes=9223372036854775807-9223372036854775807", 100, RANGE_UNSATISFIABLE, 0, 0},
        {"bytes=99999999999999999999-99999999999999999999", kMax, RANGE_UNSATISFIABLE, 0, 0},
        // Past 64 bits the written numbers still decide which end comes first.
        {"bytes=99999999999999999999-99999999999999999998", kMax, RANGE_NONE, 0, 0},
        {"bytes=99999999999999999999-000099999999999999999999", 100, RANGE_UNSATISFIABLE, 0, 0},
        {"bytes=9223372036854775808-9223372036854775807", kMax, RANGE_NONE, 0, 0},
        // Not a byte range: the header is ignored and the whole file goes out.
        {nullptr, 100, RANGE_NONE, 0, 0},
        {"", 100, RANGE_NONE, 0, 0},
        {"bytes=", 100, RANGE_NONE, 0, 0},
        {"bytes=-", 100, RANGE_NONE, 0, 0},
        {"bytes=5", 100, RANGE_NONE, 0, 0},
        {"bytes=9-5", 100, RANGE_NONE, 0, 0},
        {"bytes=200-100", 100, RANGE_NONE, 0, 0},
        {"bytes=--5", 100, RANGE_NONE, 0, 0},
        {"bytes=-5-10", 100, RANGE_NONE, 0, 0},
        {"bytes=5--3", 100, RANGE_NONE, 0, 0},
        {"bytes=+5-10", 100, RANGE_NONE, 0, 0},
        {"bytes=5-10x", 100, RANGE_NONE, 0, 0},
        {"bytes=0x10-0x20", 100, RANGE_NONE, 0, 0},
        {"bytes=,0-9", 100, RANGE_NONE, 0, 0},
        {"bytes 0-9", 100, RANGE_NONE, 0, 0},
        {"items=0-9", 100, RANGE_NONE, 0, 0},
    };
    for (const Row& row : rows) {
        const char* shown = row.header != nullptr ? row.header : "(none)";
        int64_t first = -1;
        int64_t length = -1;
        const range_result result = parse_range(row.header, row.size, &first, &length);
        EXPECT_EQ(result, row.result) << shown << " of " << row.size;
        if (result != RANGE_PARTIAL || row.result != RANGE_PARTIAL) continue;
        EXPECT_EQ(first, row.first) << shown << " of " << row.size;
        EXPECT_EQ(length, row.length) << shown << " of " << row.size;
    }
}

}  // namespace
