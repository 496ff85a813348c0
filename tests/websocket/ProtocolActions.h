// Test helper for the web socket protocol machine's tests: its actions as short texts (times in
// milliseconds since t0), a protocol past its opening pause, and RFC 6455 close frames as the server
// sends them. Header only, pure functions.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "websocket/WebSocketProtocol.h"

namespace protocoltest {

using P = WebSocketProtocol;
using Kind = P::Kind;
using Type = P::Action::Type;
using Actions = std::vector<std::string>;
using std::chrono::milliseconds;

inline const P::TimePoint t0{};
// Every table stream arrives at this moment, after the opening pause.
inline const P::TimePoint tFeed = t0 + milliseconds(20);
// The closing drain after a close of ours at tFeed: the quiet spell ends it 50 ms later.
inline const std::string kDrainTimer = "timer 70";

inline std::string printable(const std::string& text) {
    if (text.size() > 40) return "<" + std::to_string(text.size()) + " bytes>";
    std::string out;
    for (const unsigned char c : text) {
        if (c >= 0x20 && c < 0x7F) {
            out.push_back(static_cast<char>(c));
        } else {
            static const char hex[] = "0123456789ABCDEF";
            out += "\\x";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
        }
    }
    return out;
}

// An action as a short text, times in milliseconds since t0.
inline std::string render(const P::Action& action) {
    switch (action.type) {
        case Type::Open:
            return "open";
        case Type::Deliver:
            return "deliver " + printable(action.text);
        case Type::Write:
            return "write " + std::to_string(action.size);
        case Type::Close:
            return "close " + (action.code == 0 ? std::string("none") : std::to_string(action.code)) +
                   (action.text.empty() ? "" : " " + printable(action.text));
        case Type::End:
            return "end";
        case Type::Timer:
            return "timer " +
                   std::to_string(std::chrono::duration_cast<milliseconds>(action.at - t0).count());
        case Type::CancelTimer:
            return "cancel timer";
    }
    return "?";
}

inline Actions rendered(const P::Step& step) {
    Actions out;
    for (const P::Action& action : step.actions) out.push_back(render(action));
    return out;
}

// A protocol past its opening pause (opened at t0 + 10 ms), its own actions so far dropped.
inline P opened(Kind kind, int32_t timeout = 0) {
    P protocol(kind, timeout);
    protocol.start(t0, std::string());
    protocol.timerFired(t0 + P::kOpenPause);
    return protocol;
}

inline std::string closePayload(uint16_t code, const std::string& reason = "") {
    return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)} + reason;
}

inline std::string serverClose(uint16_t code) {
    return std::string("\x88\x02") + closePayload(code);
}

}  // namespace protocoltest
