// The strict JSON check: a recursive descent over the text with a depth bound, so that a fuzzed text of
// nested brackets cannot exhaust the stack.
#include "tests/support/JsonText.h"

#include <cstddef>

namespace testsupport {

namespace {

constexpr int kDepthMax = 512;

class Reader {
  public:
    Reader(std::string_view text, KeyedArrayMembers keyed) : text(text), keyed(keyed) {}

    bool document() {
        blanks();
        if (!value(0)) return false;
        blanks();
        return at == text.size() || fail("text after the value");
    }

    std::string reason;

  private:
    bool fail(const char* why) {
        if (reason.empty()) reason = std::string(why) + " at byte " + std::to_string(at);
        return false;
    }
    bool more() const { return at < text.size(); }
    char peek() const { return text[at]; }
    bool take(char c) {
        if (!more() || peek() != c) return false;
        ++at;
        return true;
    }
    void blanks() {
        while (more() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++at;
    }
    bool word(std::string_view expected) {
        if (text.substr(at, expected.size()) != expected) return fail("unknown word");
        at += expected.size();
        return true;
    }

    bool value(int depth) {
        if (depth > kDepthMax) return fail("nesting too deep");
        if (!more()) return fail("value missing");
        switch (peek()) {
            case '{':
                return object(depth);
            case '[':
                return array(depth);
            case '"':
                return string();
            case 't':
                return word("true");
            case 'f':
                return word("false");
            case 'n':
                return word("null");
            default:
                return number();
        }
    }

    bool object(int depth) {
        ++at;
        blanks();
        if (take('}')) return true;
        for (;;) {
            if (!member(depth)) return false;
            blanks();
            if (take('}')) return true;
            if (!take(',')) return fail("',' or '}' expected in an object");
            blanks();
        }
    }

    bool member(int depth) {
        if (!more() || peek() != '"') return fail("key expected");
        if (!string()) return false;
        blanks();
        if (!take(':')) return fail("':' expected after a key");
        blanks();
        return value(depth + 1);
    }

    bool array(int depth) {
        ++at;
        blanks();
        if (take(']')) return true;
        for (;;) {
            if (!element(depth)) return false;
            blanks();
            if (take(']')) return true;
            if (!take(',')) return fail("',' or ']' expected in an array");
            blanks();
        }
    }

    bool element(int depth) {
        if (keyed == KeyedArrayMembers::Refused || !more() || peek() != '"') return value(depth + 1);
        // A string, or with the converter's form allowed, a key and its value.
        if (!string()) return false;
        const std::size_t afterString = at;
        blanks();
        if (!take(':')) {
            at = afterString;
            return true;
        }
        blanks();
        return value(depth + 1);
    }

    bool string() {
        ++at;
        while (more()) {
            const unsigned char c = static_cast<unsigned char>(text[at]);
            if (c == '"') {
                ++at;
                return true;
            }
            if (c < 0x20) return fail("control byte in a string");
            ++at;
            if (c != '\\') continue;
            if (!more()) break;
            const char escape = text[at++];
            switch (escape) {
                case '"':
                case '\\':
                case '/':
                case 'b':
                case 'f':
                case 'n':
                case 'r':
                case 't':
                    break;
                case 'u':
                    for (int digit = 0; digit < 4; ++digit, ++at) {
                        if (!more() || !isHex(peek())) return fail("four hex digits expected after \\u");
                    }
                    break;
                default:
                    --at;
                    return fail("unknown escape");
            }
        }
        return fail("string not closed");
    }

    static bool isDigit(char c) { return c >= '0' && c <= '9'; }
    static bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
    bool digits() {
        if (!more() || !isDigit(peek())) return false;
        while (more() && isDigit(peek())) ++at;
        return true;
    }

    bool number() {
        take('-');
        if (take('0')) {
            if (more() && isDigit(peek())) return fail("leading zero");
        } else if (!digits()) {
            return fail("value expected");
        }
        if (take('.') && !digits()) return fail("digits expected after '.'");
        if (more() && (peek() == 'e' || peek() == 'E')) {
            ++at;
            if (!take('+')) take('-');
            if (!digits()) return fail("digits expected in the exponent");
        }
        return true;
    }

    std::string_view text;
    KeyedArrayMembers keyed;
    std::size_t at = 0;
};

}  // namespace

bool isJsonText(std::string_view text, std::string* reason, KeyedArrayMembers keyed) {
    Reader reader(text, keyed);
    const bool valid = reader.document();
    if (!valid && reason != nullptr) *reason = reader.reason;
    return valid;
}

}  // namespace testsupport
