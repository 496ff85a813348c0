// The piece sizes the front writes a reply body in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "request/ReplyWriter.h"

namespace {

std::vector<size_t> pieceSizes(const std::string& text, std::string* joined) {
    std::vector<size_t> sizes;
    forEachReplyPiece(text, [&](std::string_view piece) {
        sizes.push_back(piece.size());
        joined->append(piece);
    });
    return sizes;
}

TEST(ReplyWriterTest, PieceSizes) {
    struct Case {
        size_t length;
        std::vector<size_t> expected;
    };
    const Case kCases[] = {
        {0, {0}},
        {1, {1}},
        {250, {250}},
        {251, {250, 1}},
        {300, {250, 50}},
        {500, {250, 250}},
        {1001, {250, 250, 250, 250, 1}},
    };
    for (const Case& row : kCases) {
        std::string text;
        for (size_t i = 0; i < row.length; ++i) text.push_back(static_cast<char>('a' + i % 26));
        std::string joined;
        EXPECT_EQ(pieceSizes(text, &joined), row.expected) << row.length;
        EXPECT_EQ(joined, text) << row.length;
    }
}

}  // namespace
