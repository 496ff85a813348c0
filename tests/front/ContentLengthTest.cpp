// Which "Content-Length" values the front takes as a body length.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "front/ContentLength.h"

namespace {

struct LengthCase {
    const char* value;
    std::optional<int64_t> expected;
};

const LengthCase kLengthCases[] = {
    {"0", 0},
    {"3", 3},
    {"+3", 3},
    {"-0", 0},
    {"007", 7},
    {"2147483647", 2147483647},
    {"2147483648", 2147483648},  // beyond 32 bits: still a length, for the bound to refuse
    {"1073741824", 1073741824},
    {"9223372036854775807", INT64_MAX},
    {"99999999999999999999", INT64_MAX},  // beyond 64 bits: the largest length
    {"-99999999999999999999", std::nullopt},
    {"-1", std::nullopt},  // negative: refused like text
    {"-2147483648", std::nullopt},
    {"3x", std::nullopt},  // trailing letter
    {" 3", std::nullopt},  // leading blank
    {"3 ", std::nullopt},
    {"", std::nullopt},
    {"+", std::nullopt},
    {"-", std::nullopt},
    {"0x10", std::nullopt},
    {"1e3", std::nullopt},
};

TEST(ContentLengthTest, ValueTable) {
    for (const LengthCase& row : kLengthCases)
        EXPECT_EQ(parseContentLength(row.value), row.expected) << '"' << row.value << '"';
    EXPECT_EQ(parseContentLength(nullptr), std::nullopt);
}

}  // namespace
