// Test helper: a strict check that a text is one JSON value as a browser's JSON.parse reads it (the
// grammar of RFC 8259: no control byte in a string, only its escapes, numbers in their one form, nothing
// after the value but white space). Bytes from 0x80 up stand as they are: the browser decodes the body
// first, and its decoder replaces a broken sequence rather than refusing the text. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace testsupport {

// Whether an array may hold "key":value members: the converter writes a differently named sibling of a
// repeated element that way (a known form of its output), which JSON.parse refuses.
enum class KeyedArrayMembers { Refused, Allowed };

// True when text is one JSON value; otherwise false, with where and why in reason when one is given.
bool isJsonText(std::string_view text, std::string* reason = nullptr,
                KeyedArrayMembers keyed = KeyedArrayMembers::Refused);

}  // namespace testsupport
