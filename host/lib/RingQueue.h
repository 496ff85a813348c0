// A first-in first-out queue in one ring of slots that grows by doubling and is reused: once it has room
// for what a sink usually holds, pushing and popping allocate nothing. A std::deque frees and allocates a
// block every few dozen elements; on the bus the publisher allocates those blocks and the bus threads free
// them, so each one crossed threads through the allocator's lock. Not thread-safe: the owner's lock
// guards it.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

template <typename T>
class RingQueue {
  public:
    // keptSlots: the room an emptied queue keeps (a power of two); more is let go, so that a queue that
    // once fell far behind does not hold that room for good.
    explicit RingQueue(size_t keptSlots = 64) : keptSlots_(keptSlots) {}

    bool empty() const { return count_ == 0; }
    size_t size() const { return count_; }

    void push_back(T value) {
        if (count_ == slots_.size()) grow();
        slots_[(head_ + count_) & (slots_.size() - 1)] = std::move(value);
        ++count_;
    }

    T& front() { return slots_[head_]; }

    // The slot is emptied, so that what it held (a shared message) is let go now, not when the slot is
    // next written.
    void pop_front() {
        slots_[head_] = T();
        head_ = (head_ + 1) & (slots_.size() - 1);
        if (--count_ == 0) release();
    }

    void clear() {
        for (size_t index = 0; index < count_; ++index) slots_[(head_ + index) & (slots_.size() - 1)] = T();
        count_ = 0;
        release();
    }

  private:
    void grow() {
        std::vector<T> grown(slots_.empty() ? 4 : slots_.size() * 2);
        for (size_t index = 0; index < count_; ++index)
            grown[index] = std::move(slots_[(head_ + index) & (slots_.size() - 1)]);
        slots_ = std::move(grown);
        head_ = 0;
    }

    void release() {
        head_ = 0;
        if (slots_.size() > keptSlots_) std::vector<T>().swap(slots_);
    }

    const size_t keptSlots_;
    std::vector<T> slots_;  // a power of two in size
    size_t head_ = 0;
    size_t count_ = 0;
};
