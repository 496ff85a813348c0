// Which "Content-Length" values the front takes as a body length.
#include <gtest/gtest.h>

#include <optional>

#include "web/ContentLength.h"

namespace {

struct LengthCase {
    const char* value;
    std::optional<int32_t> expected;
};

const LengthCase kLengthCases[] = {
    {"0", 0},
    {"3", 3},
    {"+3", 3},
    {"-0", 0},
    {"007", 7},
    {"2147483647", 2147483647},
    {"2147483648", std::nullopt},  // beyond 32 bits
    {"99999999999999999999", std::nullopt},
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
