// Plain value readers of the update services (std::from_chars). Stateless.
#include "ServiceText.h"

#include <charconv>

namespace update_service {

bool parseWholeNumber(const std::string& text, long long& value) {
    if (text.empty()) return false;
    const char* end = text.data() + text.size();
    auto [ptr, error] = std::from_chars(text.data(), end, value);
    return error == std::errc() && ptr == end;
}

bool numberInRange(const std::string& text, long long low, long long high) {
    long long number = 0;
    return parseWholeNumber(text, number) && number >= low && number <= high;
}

std::vector<std::string> splitList(const std::string& text) {
    std::vector<std::string> pieces;
    std::string piece;
    for (char c : text + ",") {
        if (c == ',') {
            const auto first = piece.find_first_not_of(' ');
            const auto last = piece.find_last_not_of(' ');
            if (first != std::string::npos) pieces.push_back(piece.substr(first, last - first + 1));
            piece.clear();
        } else {
            piece += c;
        }
    }
    return pieces;
}

}  // namespace update_service
