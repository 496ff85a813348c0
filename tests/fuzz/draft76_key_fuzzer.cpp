// The draft 76 challenge and the handshake choice on any header values and bytes after the head. The
// input is Key1, Key2 and Origin separated by line feeds, then the bytes that followed the head; the
// upgrade request made of them is read by the engine's parser, as every upgrade is. Each key part is
// checked against the rule (its digits as a 32-bit number divided by its spaces), key 3 against the
// bytes, and every reply against the form the browser expects.
#include <cstdint>
#include <string>

#include "FuzzCheck.h"
#include "engine/request_parse.h"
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
    std::string head = "GET /e.ws HTTP/1.1\r\n";
    if (!key1.empty()) head += "Sec-WebSocket-Key1: " + key1 + "\r\n";
    if (!key2.empty()) head += "Sec-WebSocket-Key2: " + key2 + "\r\n";
    if (!origin.empty()) head += "Origin: " + origin + "\r\n";
    head += "\r\n";
    const std::string raw = head + rest;
    std::string parsed = raw;
    request_details request{};
    // A head the engine refuses never reaches the handshake.
    if (parse_request_head(parsed.data(), static_cast<int>(head.size()), &request) != 0) return 0;
    request.raw_request = const_cast<char*>(raw.data());
    request.head_length = static_cast<int32_t>(head.size());
    request.data_length = static_cast<int32_t>(raw.size());
    // The values as the parser left them (without the blanks around them).
    const auto valueOf = [&](const char* name) {
        const char* value = find_request_header(&request, name);
        return value == nullptr ? std::string() : std::string(value);
    };
    key1 = valueOf("Sec-WebSocket-Key1");
    key2 = valueOf("Sec-WebSocket-Key2");
    origin = valueOf("Origin");

    FUZZ_CHECK(draft76KeyPart(key1) == expectedPart(key1));
    FUZZ_CHECK(draft76KeyPart(key2) == expectedPart(key2));

    const std::string key3 = draft76Key3(raw, request.head_length, request.data_length);
    FUZZ_CHECK(key3 == (rest.size() >= 8 ? rest.substr(0, 8) : std::string(8, '\xff')));

    const HandshakeReply reply = buildHandshakeReply(request, "/e.ws", false, 35600);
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
