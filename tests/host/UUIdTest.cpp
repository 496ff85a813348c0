// Identifiers: the 36-character version 4 text form, no repeats across threads, and none across a fork:
// a process that forks after making identifiers must not make the same ones in both halves, as a
// generator whose state the child copies would.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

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

// Each half of a fork makes its next identifiers after the parent had made some (with more than one
// thread, so that every thread's own state, if any, is set up); the two halves must share none.
TEST(UUIdTest, BothHalvesOfAForkMakeDifferentIdentifiers) {
    std::set<std::string> before;
    for (int index = 0; index < 10; ++index) before.insert(UUId().getValue());
    std::jthread([&] { before.insert(UUId().getValue()); }).join();

    constexpr int kEach = 8;
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipeFds[0]);
        std::string made;
        for (int index = 0; index < kEach; ++index) made += UUId().getValue();
        const bool written =
            ::write(pipeFds[1], made.data(), made.size()) == static_cast<ssize_t>(made.size());
        ::_exit(written ? 0 : 1);
    }
    ::close(pipeFds[1]);
    std::vector<std::string> parent;
    for (int index = 0; index < kEach; ++index) parent.push_back(UUId().getValue());
    std::string received;
    char buffer[512];
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;)
        received.append(buffer, static_cast<size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(received.size(), 36u * kEach);

    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> all(before);
    for (const std::string& id : parent) all.insert(id);
    for (int index = 0; index < kEach; ++index) {
        const std::string id = received.substr(36u * index, 36);
        EXPECT_TRUE(std::regex_match(id, form)) << id;
        EXPECT_TRUE(all.insert(id).second) << "the child made the parent's " << id;
    }
    EXPECT_EQ(all.size(), before.size() + 2u * kEach);
}

}  // namespace
