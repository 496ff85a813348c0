// The front's reading of a POST's "Content-Length": the whole value must be an optional sign and decimal
// digits that fit in 32 bits, and the length must not be negative. Pure; callable from any thread.
#pragma once

#include <cstdint>
#include <optional>

// The body length, or nothing when the value is not a length (text around the digits, out of range,
// negative).
std::optional<int32_t> parseContentLength(const char* value);
