// replaceAll, the tree's one replace-every-occurrence helper: left to right, no overlaps, and what it
// writes is never searched again (the template filling and the reply renaming rely on that).
#include <gtest/gtest.h>

#include <string>

#include "json/ReplaceAll.h"

namespace {

TEST(ReplaceAll, ReplacesEachOccurrenceOnceLeftToRight) {
    struct Case {
        const char* text;
        const char* from;
        const char* to;
        const char* expected;
    } cases[] = {
        {"<Response><a/></Response>", "Response", "UbrixSessionProperties",
         "<UbrixSessionProperties><a/></UbrixSessionProperties>"},
        {"{x} and {x}", "{x}", "1", "1 and 1"},
        {"no match here", "{x}", "1", "no match here"},
        {"", "{x}", "1", ""},
        {"aaa", "aa", "b", "ba"},            // no overlapping matches
        {"a-a", "a", "aa", "aa-aa"},         // the replacement holds the text and is not searched again
        {"{{a}a}", "{a}", "", "{a}"},        // nor what the replacement forms with the text after it
        {"&amp;lt;", "&amp;", "&", "&lt;"},  // decoding one entity does not decode the next
        {"text", "", "x", "text"},           // an empty text to find changes nothing
    };
    for (const Case& c : cases) {
        std::string text = c.text;
        replaceAll(text, c.from, c.to);
        EXPECT_EQ(text, c.expected) << c.text << " / " << c.from;
    }
}

TEST(ReplaceAll, KeepsZeroBytesAndLongTexts) {
    std::string text("x\0y\0x", 5);
    replaceAll(text, "x", "ab");
    EXPECT_EQ(text, std::string("ab\0y\0ab", 7));

    std::string many(10000, 'q');
    replaceAll(many, "q", "qq");
    EXPECT_EQ(many, std::string(20000, 'q'));
}

}  // namespace
