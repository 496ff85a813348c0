// The front's reading of a POST's "Content-Length": the whole value must be an optional sign and decimal
// digits, and the length must not be negative; and the largest body the front reads. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>

// The largest body the front reads (1 MiB). The interface's largest form is a few KiB; a longer
// declaration is refused before anything is read, so that one request cannot make the agent reserve
// room for whatever it announces.
inline constexpr int64_t kMaxBodyLength = int64_t{1} << 20;

// The declared body length, or nothing when the value is not a length (text around the digits,
// negative). A number too large for 64 bits reads as the largest 64-bit value: still a length, and
// above any bound.
std::optional<int64_t> parseContentLength(const char* value);
