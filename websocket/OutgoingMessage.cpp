// The shared forms of an outgoing message, each made once under its own once-flag, so that connections on
// different loops framing the same event wait only for the one form they need.
#include "websocket/OutgoingMessage.h"

#include "json/Xml2Json.h"
#include "websocket/FrameCodec.h"

const std::string& OutgoingMessage::coded(bool toJson) const {
    if (!toJson) return text_;
    std::call_once(jsonMade_, [this] { json_ = Xml2Json().convert(text_); });
    return json_;
}

const std::string& OutgoingMessage::frame(WebSocketProtocol::Kind kind, bool toJson) const {
    const bool rfc6455 = kind == WebSocketProtocol::Kind::Rfc6455;
    const int form = rfc6455 ? 0 : 1;
    const int coding = toJson ? 1 : 0;
    if (frameReady_[form][coding].load(std::memory_order_acquire)) return frames_[form][coding];
    std::call_once(frameMade_[form][coding], [&] {
        const std::string& text = coded(toJson);
        frames_[form][coding] = rfc6455 ? encodeRfc6455Frame(OpText, text) : encodeDraftFrame(text);
        frameReady_[form][coding].store(true, std::memory_order_release);
    });
    return frames_[form][coding];
}
