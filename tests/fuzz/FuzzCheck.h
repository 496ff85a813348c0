// What every fuzz target shares: a check that stops the run with a readable reason (libFuzzer then
// keeps the input as a crash), and the engine's request handler, which the fuzzed engine units reach
// only to offer log lines; it records them so that a target can tell that a message was logged.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#define FUZZ_CHECK(condition)                                                             \
    do {                                                                                  \
        if (!(condition)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            abort();                                                                      \
        }                                                                                 \
    } while (0)

namespace fuzzsupport {

// EVENT_LOG lines offered since the last call, in order; the list is emptied.
std::vector<std::string> takeLogLines();

}  // namespace fuzzsupport
