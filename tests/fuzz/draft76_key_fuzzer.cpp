// The draft 76 challenge and the handshake choice on any header values and bytes after the head. The
// input is Key1, Key2 and Origin separated by line feeds, then the bytes that followed the head. Each
// key part is checked against the rule (its digits as a 32-bit number divided by its spaces), key 3
// against the bytes, and every reply against the form the browser expects.
#include <cstdint>
#include <map>
#include <string>

#include "FuzzCheck.h"
#include "websocket/Handshake.h"

namespace {

std::optional<uint32_t> expectedPart(const std::string& key) {
    uint64_t number = 0;
    uint32_t spaces = 0;
    for (char c : key) {
        if (c >= '0' && c <= '9') number = (number * 10 + static_cast<uint64_t>(c - '0')) & 0xffffffffu;
        if (c == ' ') ++spaces;
    }
    if (spaces == 0) return std::nullopt;
    return static_cast<uint32_t>(number) / spaces;
}

bool takeLine(std::string& rest, std::string* line) {
    const size_t end = rest.find('\n');
    if (end == std::string::npos) return false;
    *line = rest.substr(0, end);
    rest.erase(0, end + 1);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string rest(reinterpret_cast<const char*>(data), size);
    std::string key1, key2, origin;
    if (!takeLine(rest, &key1) || !takeLine(rest, &key2) || !takeLine(rest, &origin)) return 0;
    // Header values come from the parsed head: zero-terminated lines, so no zero byte or line end.
    for (const std::string* value : {&key1, &key2, &origin}) {
        if (value->find_first_of(std::string("\0\r", 2)) != std::string::npos) return 0;
    }

    FUZZ_CHECK(draft76KeyPart(key1) == expectedPart(key1));
    FUZZ_CHECK(draft76KeyPart(key2) == expectedPart(key2));

    const std::string head = "GET /e.ws HTTP/1.1\r\n\r\n";
    const std::string raw = head + rest;
    const int32_t headLength = static_cast<int32_t>(head.size());
    const int32_t dataLength = static_cast<int32_t>(raw.size());
    const std::string key3 = draft76Key3(raw, headLength, dataLength);
    FUZZ_CHECK(key3 == (rest.size() >= 8 ? rest.substr(0, 8) : std::string(8, '\xff')));

    std::map<std::string, std::string> headers;
    if (!key1.empty()) headers["Sec-WebSocket-Key1"] = key1;
    if (!key2.empty()) headers["Sec-WebSocket-Key2"] = key2;
    if (!origin.empty()) headers["Origin"] = origin;
    const HandshakeReply reply =
        buildHandshakeReply(headers, raw, headLength, dataLength, "/e.ws", false, 35600);
    FUZZ_CHECK(reply.head.find('\0') == std::string::npos);
    switch (reply.kind) {
        case HandshakeReply::Kind::Draft76: {
            FUZZ_CHECK(reply.body.size() == 16);
            const auto part1 = expectedPart(key1), part2 = expectedPart(key2);
            FUZZ_CHECK(part1 && part2);
            FUZZ_CHECK(reply.body == draft76Response(*part1, *part2, key3));
            FUZZ_CHECK(reply.head.find("Sec-WebSocket-Location: ws" + origin.substr(4) + "/e.ws\r\n\r\n") !=
                       std::string::npos);
            break;
        }
        case HandshakeReply::Kind::Draft75:
            FUZZ_CHECK(reply.body.empty());
            FUZZ_CHECK(key1.empty() || key2.empty());
            break;
        case HandshakeReply::Kind::Refused:
            FUZZ_CHECK(reply.body.empty());
            break;
        default:
            break;
    }
    if (reply.kind == HandshakeReply::Kind::Draft76 || reply.kind == HandshakeReply::Kind::Draft75) {
        FUZZ_CHECK(reply.head.size() >= 4 && reply.head.compare(reply.head.size() - 4, 4, "\r\n\r\n") == 0);
    }
    return 0;
}
