// parse_range on any Range value and file size. The input is a size selector byte (a small size, the
// largest 64-bit size or one just below it, or eight raw bytes), then the header value. What it serves
// must lie inside the file, and its verdict must be what a plain reading of the rule gives, with the
// numbers held as unbounded digit strings rather than 64-bit integers.
#include <cstdint>
#include <cstring>
#include <string>

#include "FuzzCheck.h"
#include "engine/ranges.h"

namespace {

// A digit string, compared by value without converting it: leading zeros dropped, then length, then text.
std::string canonical(const std::string& digits) {
    const size_t start = digits.find_first_not_of('0');
    return start == std::string::npos ? "0" : digits.substr(start);
}

bool lessThan(const std::string& a, const std::string& b) {
    const std::string x = canonical(a), y = canonical(b);
    return x.size() != y.size() ? x.size() < y.size() : x < y;
}

struct Expected {
    range_result result;
    int64_t first;
    int64_t length;
};

// The rule: "bytes=", blanks, then "-N" or "A-" or "A-B" in digits, blanks, and a comma or the end.
Expected plainReading(const std::string& header, int64_t size) {
    const Expected none{RANGE_NONE, 0, 0};
    const Expected unsatisfiable{RANGE_UNSATISFIABLE, 0, 0};
    if (header.compare(0, 6, "bytes=") != 0) return none;
    std::string firstRange =
        header.substr(6, header.find(',') == std::string::npos ? std::string::npos : header.find(',') - 6);
    const size_t begin = firstRange.find_first_not_of(" \t");
    const size_t end = firstRange.find_last_not_of(" \t");
    if (begin == std::string::npos) return none;
    firstRange = firstRange.substr(begin, end - begin + 1);
    const size_t dash = firstRange.find('-');
    if (dash == std::string::npos) return none;
    const std::string a = firstRange.substr(0, dash), b = firstRange.substr(dash + 1);
    const auto allDigits = [](const std::string& s) {
        return s.find_first_not_of("0123456789") == std::string::npos;
    };
    if (!allDigits(a) || !allDigits(b) || (a.empty() && b.empty())) return none;
    const std::string sizeText = std::to_string(size);
    if (a.empty()) {
        if (canonical(b) == "0" || size == 0) return unsatisfiable;
        if (!lessThan(b, sizeText)) return {RANGE_PARTIAL, 0, size};
        const int64_t suffix = std::stoll(canonical(b));
        return {RANGE_PARTIAL, size - suffix, suffix};
    }
    if (!b.empty() && lessThan(b, a)) return none;
    if (!lessThan(a, sizeText)) return unsatisfiable;
    const int64_t first = std::stoll(canonical(a));
    const int64_t last = b.empty() || !lessThan(b, sizeText) ? size - 1 : std::stoll(canonical(b));
    return {RANGE_PARTIAL, first, last - first + 1};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    int64_t fileSize = 0;
    size_t used = 2;
    switch (data[0] % 4) {
        case 0:
            fileSize = data[1];
            break;
        case 1:
            fileSize = INT64_MAX;
            break;
        case 2:
            fileSize = INT64_MAX - data[1];
            break;
        default: {
            if (size < 9) return 0;
            uint64_t raw = 0;
            memcpy(&raw, data + 1, sizeof raw);
            fileSize = static_cast<int64_t>(raw & static_cast<uint64_t>(INT64_MAX));
            used = 9;
        }
    }
    // A header value ends at its first zero byte, as the engine stores it.
    const std::string header(reinterpret_cast<const char*>(data + used),
                             strnlen(reinterpret_cast<const char*>(data + used), size - used));

    int64_t first = -1;
    int64_t length = -1;
    const range_result result = parse_range(header.c_str(), fileSize, &first, &length);
    if (result == RANGE_PARTIAL) {
        FUZZ_CHECK(first >= 0 && first < fileSize);
        FUZZ_CHECK(length >= 1 && length <= fileSize - first);
    }
    const Expected expected = plainReading(header, fileSize);
    FUZZ_CHECK(result == expected.result);
    if (result == RANGE_PARTIAL) FUZZ_CHECK(first == expected.first && length == expected.length);
    return 0;
}
