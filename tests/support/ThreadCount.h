// Test helper: the number of threads of this process (from /proc/self/task), and bounded waits for it
// to reach a value or to hold still, for tests that check that connections and listeners leave no
// thread behind. Header only; any thread.
#pragma once

#include <dirent.h>

#include <chrono>
#include <cstddef>
#include <thread>

namespace threadcount {

inline size_t threadCount() {
    size_t count = 0;
    if (DIR* tasks = ::opendir("/proc/self/task")) {
        while (dirent* entry = ::readdir(tasks)) count += entry->d_name[0] != '.' ? 1 : 0;
        ::closedir(tasks);
    }
    return count;
}

// Waits until the thread count equals `expected`; the last count seen.
inline size_t waitForThreadCount(size_t expected,
                                 std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    size_t count = threadCount();
    while (count != expected && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        count = threadCount();
    }
    return count;
}

// The thread count once it has held still for 300 ms (threads of an earlier test may still be on their
// way out), or the last count seen when it has not within the limit.
inline size_t settledThreadCount(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    size_t count = threadCount();
    auto since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - since < std::chrono::milliseconds(300) &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const size_t now = threadCount();
        if (now != count) since = std::chrono::steady_clock::now();
        count = now;
    }
    return count;
}

}  // namespace threadcount
