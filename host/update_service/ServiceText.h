// Reading the plain values of the update services' requests and settings: whole numbers with
// nothing around them, ranges, and comma lists. Stateless; safe on any thread.
#pragma once

#include <string>
#include <vector>

namespace update_service {

// True when the whole text is a decimal number (an optional minus sign, digits, nothing else).
bool parseWholeNumber(const std::string& text, long long& value);
bool numberInRange(const std::string& text, long long low, long long high);
// The comma-separated pieces, blanks around each trimmed, empty pieces left out.
std::vector<std::string> splitList(const std::string& text);

}  // namespace update_service
