// What every fuzz target shares: a check that stops the run with a readable reason (libFuzzer then
// keeps the input as a crash), and a request handler for the engine contexts the targets make, which the
// fuzzed engine units reach only to offer log lines; it records them so that a target can tell that a
// message was logged.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/engine.h"

#define FUZZ_CHECK(condition)                                                             \
    do {                                                                                  \
        if (!(condition)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            abort();                                                                      \
        }                                                                                 \
    } while (0)

namespace fuzzsupport {

// Declines every request and error reply and records each EVENT_LOG line.
void* recordingHandler(int32_t event, client_connection* connection, request_details* request);
// EVENT_LOG lines offered to recordingHandler since the last call, in order; the list is emptied.
std::vector<std::string> takeLogLines();

}  // namespace fuzzsupport
