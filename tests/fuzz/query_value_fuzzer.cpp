// query_get_value on form and query data as it arrives: not zero-terminated, any bytes. The input is a
// destination size byte, a name up to the first line feed, then the data. The result is checked against
// a plain reading of the rule: the first "&"-separated piece that starts with the name and "=" (name
// ignoring case), its value percent-decoded with "+" as a space.
#include <strings.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "engine/engine.h"

namespace {

int hexDigit(unsigned char c) {
    return std::isdigit(c) ? c - '0' : std::tolower(c) - 'a' + 10;
}

std::string formDecoded(const std::string& value) {
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(value[i]);
        if (c == '%' && i + 2 < value.size() && std::isxdigit(static_cast<unsigned char>(value[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(value[i + 2]))) {
            out += static_cast<char>(hexDigit(static_cast<unsigned char>(value[i + 1])) << 4 |
                                     hexDigit(static_cast<unsigned char>(value[i + 2])));
            i += 2;
        } else {
            out += c == '+' ? ' ' : static_cast<char>(c);
        }
    }
    return out;
}

std::optional<std::string> expectedValue(const std::string& data, const std::string& name) {
    size_t start = 0;
    while (start <= data.size()) {
        size_t end = data.find('&', start);
        if (end == std::string::npos) end = data.size();
        const std::string piece = data.substr(start, end - start);
        if (piece.size() > name.size() && piece[name.size()] == '=' &&
            strncasecmp(piece.data(), name.data(), name.size()) == 0) {
            return piece.substr(name.size() + 1);
        }
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    if (size < 1) return 0;
    const size_t destinationSize = bytes[0];
    const char* rest = reinterpret_cast<const char*>(bytes + 1);
    const size_t restSize = size - 1;
    const char* newline = static_cast<const char*>(memchr(rest, '\n', restSize));
    if (newline == nullptr) return 0;
    const std::string name(rest, static_cast<size_t>(newline - rest));
    // A name holding "&" or a zero byte is not something a caller asks for.
    if (name.find('&') != std::string::npos || name.find('\0') != std::string::npos) return 0;
    const std::vector<char> data(newline + 1, rest + restSize);

    std::vector<char> destination(destinationSize + 1, '\x7f');
    const int result = query_get_value(data.empty() ? nullptr : data.data(), data.size(), name.c_str(),
                                       destination.data(), destinationSize);
    FUZZ_CHECK(destination[destinationSize] == '\x7f');  // nothing written past the given size
    if (destinationSize == 0) {
        FUZZ_CHECK(result == -1);
        return 0;
    }
    const std::optional<std::string> value =
        data.empty() ? std::nullopt : expectedValue(std::string(data.begin(), data.end()), name);
    if (!value) {
        FUZZ_CHECK(result == -1);
        FUZZ_CHECK(destination[0] == '\0');
    } else if (value->size() >= destinationSize) {
        FUZZ_CHECK(result == -1);
    } else {
        const std::string decoded = formDecoded(*value);
        FUZZ_CHECK(result == static_cast<int>(decoded.size()));
        FUZZ_CHECK(memcmp(destination.data(), decoded.data(), decoded.size()) == 0);
        FUZZ_CHECK(destination[decoded.size()] == '\0');
    }
    return 0;
}
