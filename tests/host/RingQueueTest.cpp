#include "RingQueue.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>

namespace {

// The ring against a std::deque through pushes and pops that wrap around the ring's end while it grows
// and empties again: the same elements come out in the same order.
TEST(RingQueue, KeepsOrderThroughWrapsGrowthAndEmptying) {
    struct Step {
        int pushes;
        int pops;
    };
    const Step steps[] = {{3, 1}, {5, 6}, {4, 2}, {9, 3}, {1, 9}, {40, 10}, {70, 100}, {2, 1}, {6, 7}};
    RingQueue<int> ring(8);
    std::deque<int> expected;
    int next = 0;
    for (const Step& step : steps) {
        for (int i = 0; i < step.pushes; ++i) {
            ring.push_back(next);
            expected.push_back(next++);
        }
        for (int i = 0; i < step.pops && !expected.empty(); ++i) {
            ASSERT_EQ(ring.front(), expected.front()) << "element " << next;
            ring.pop_front();
            expected.pop_front();
        }
        ASSERT_EQ(ring.size(), expected.size());
        ASSERT_EQ(ring.empty(), expected.empty());
    }
}

// A popped or cleared element is let go at once, not when its slot is next written.
TEST(RingQueue, LetsGoOfWhatItNoLongerHolds) {
    RingQueue<std::shared_ptr<int>> ring;
    auto first = std::make_shared<int>(1);
    auto second = std::make_shared<int>(2);
    auto third = std::make_shared<int>(3);
    ring.push_back(first);
    ring.push_back(second);
    ring.push_back(third);
    ring.pop_front();
    EXPECT_EQ(first.use_count(), 1);
    EXPECT_EQ(second.use_count(), 2);
    ring.clear();
    EXPECT_TRUE(ring.empty());
    EXPECT_EQ(second.use_count(), 1);
    EXPECT_EQ(third.use_count(), 1);
    // Usable again after clearing.
    ring.push_back(first);
    EXPECT_EQ(*ring.front(), 1);
}

}  // namespace
