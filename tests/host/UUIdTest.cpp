// Identifiers: the 36-character version 4 text form, and no repeats across threads.
#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "UUId.h"

namespace {

// Checks the text form of single identifiers, then that copies share a value while fresh ones
// differ, also when four threads make them at once.
TEST(UUIdTest, TextIsLowercaseVersion4WithVariantBits) {
    // The third group starts with the version digit 4; the fourth starts with 8, 9, a or b, the
    // digits whose top two bits are 10.
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    for (int index = 0; index < 100; ++index) {
        UUId id;
        EXPECT_TRUE(std::regex_match(id.getValue(), form)) << id.getValue();
    }
}

TEST(UUIdTest, CopiesKeepTheValueAndNewIdentifiersDiffer) {
    UUId first;
    UUId copy = first;
    EXPECT_EQ(copy.getValue(), first.getValue());
    UUId other;
    copy = other;
    EXPECT_EQ(copy.getValue(), other.getValue());
    EXPECT_NE(first.getValue(), other.getValue());

    std::mutex mutex;
    std::set<std::string> seen;
    std::vector<std::jthread> makers;
    for (int thread = 0; thread < 4; ++thread) {
        makers.emplace_back([&] {
            std::vector<std::string> made;
            // Each thread collects its own batch and locks only to merge it, so the making itself
            // overlaps.
            for (int index = 0; index < 5000; ++index) made.push_back(UUId().getValue());
            std::lock_guard<std::mutex> lock(mutex);
            seen.insert(made.begin(), made.end());
        });
    }
    // Destroying a jthread joins it, so seen is complete and no longer shared below.
    makers.clear();
    EXPECT_EQ(seen.size(), 20000u);
}

}  // namespace
