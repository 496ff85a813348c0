// Test helper: RFC 6455 frames as a client sends them (masked with a fixed key), for the frame reader's
// tests and every test that plays the browser end of a web socket. Header only, pure functions.
#pragma once

#include <cstdint>
#include <string>

namespace testframes {

// The head of a masked client frame announcing `length` payload bytes, mask key included.
inline std::string clientFrameHead(bool fin, uint8_t opcode, uint64_t length) {
    std::string head;
    head.push_back(static_cast<char>((fin ? 0x80 : 0x00) | opcode));
    if (length < 126) {
        head.push_back(static_cast<char>(0x80 | length));
    } else if (length <= 0xFFFF) {
        head.push_back(static_cast<char>(0x80 | 126));
        head.push_back(static_cast<char>(length >> 8));
        head.push_back(static_cast<char>(length & 0xFF));
    } else {
        head.push_back(static_cast<char>(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8)
            head.push_back(static_cast<char>((length >> shift) & 0xFF));
    }
    head += "\x37\xFA\x21\x3D";
    return head;
}

inline std::string clientFrame(bool fin, uint8_t opcode, const std::string& payload) {
    static const unsigned char mask[4] = {0x37, 0xFA, 0x21, 0x3D};
    std::string frame = clientFrameHead(fin, opcode, payload.size());
    for (size_t i = 0; i < payload.size(); ++i) frame.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
    return frame;
}

}  // namespace testframes

using testframes::clientFrameHead;
