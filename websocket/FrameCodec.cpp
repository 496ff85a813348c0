// Draft and RFC 6455 framing. The reader is a byte-at-a-time state machine so that it can be fed whatever
// the socket had ready and pick up where it stopped; payloads are unmasked as they arrive.
#include "websocket/FrameCodec.h"

#include <algorithm>

std::string encodeDraftFrame(const std::string& text) {
    std::string frame;
    frame.reserve(text.size() + 2);
    frame.push_back('\x00');
    frame += text;
    frame.push_back('\xFF');
    return frame;
}

std::string encodeRfc6455Frame(uint8_t opcode, const std::string& payload) {
    std::string frame;
    frame.reserve(payload.size() + 10);
    frame.push_back(static_cast<char>(0x80 | (opcode & 0x0F)));
    const uint64_t length = payload.size();
    if (length < 126) {
        frame.push_back(static_cast<char>(length));
    } else if (length <= 0xFFFF) {
        frame.push_back(static_cast<char>(126));
        frame.push_back(static_cast<char>((length >> 8) & 0xFF));
        frame.push_back(static_cast<char>(length & 0xFF));
    } else {
        frame.push_back(static_cast<char>(127));
        for (int shift = 56; shift >= 0; shift -= 8)
            frame.push_back(static_cast<char>((length >> shift) & 0xFF));
    }
    frame += payload;
    return frame;
}

std::string encodeRfc6455Close(uint16_t code) {
    std::string payload;
    payload.push_back(static_cast<char>(code >> 8));
    payload.push_back(static_cast<char>(code & 0xFF));
    return encodeRfc6455Frame(OpClose, payload);
}

void Rfc6455FrameReader::fail(uint16_t code) {
    stage_ = Stage::Failed;
    event_ = Event::Error;
    closeCode_ = code;
    frameEnded_ = true;
}

void Rfc6455FrameReader::headerComplete() {
    const bool fin = (header_[0] & 0x80) != 0;
    const uint8_t opcode = header_[0] & 0x0F;
    const bool control = (opcode & 0x08) != 0;
    const uint8_t length7 = header_[1] & 0x7F;
    // No extension is negotiated, so reserved bits must be clear; a client must mask every frame.
    if ((header_[0] & 0x70) != 0 || (header_[1] & 0x80) == 0) return fail(CloseProtocolError);
    if (opcode != OpContinuation && opcode != OpText && opcode != OpBinary && opcode != OpClose &&
        opcode != OpPing && opcode != OpPong) {
        return fail(CloseProtocolError);
    }
    if (control && (!fin || length7 > 125)) return fail(CloseProtocolError);
    if (length7 == 126 || length7 == 127) {
        lengthWanted_ = length7 == 126 ? 2 : 8;
        lengthHave_ = 0;
        stage_ = Stage::ExtendedLength;
        return;
    }
    payloadLength_ = length7;
    lengthKnown();
}

void Rfc6455FrameReader::lengthKnown() {
    const uint8_t opcode = header_[0] & 0x0F;
    const bool control = (opcode & 0x08) != 0;
    if (payloadLength_ > maxPayload_) return fail(CloseMessageTooBig);
    if (!control && opcode == OpContinuation && payloadLength_ > maxPayload_ - fragments_.size()) {
        return fail(CloseMessageTooBig);
    }
    payload_.clear();
    payload_.reserve(static_cast<size_t>(payloadLength_));
    maskHave_ = 0;
    stage_ = Stage::Mask;
}

void Rfc6455FrameReader::frameComplete() {
    stage_ = Stage::Header;
    headerBytes_ = 0;
    frameEnded_ = true;
    const bool fin = (header_[0] & 0x80) != 0;
    const uint8_t opcode = header_[0] & 0x0F;
    switch (opcode) {
        case OpText:
        case OpBinary:
            if (inFragmentedMessage_) return fail(CloseProtocolError);
            if (fin) {
                event_ = opcode == OpText ? Event::Text : Event::Binary;
                message_ = std::move(payload_);
            } else {
                inFragmentedMessage_ = true;
                fragmentOpcode_ = opcode;
                fragments_ = std::move(payload_);
            }
            break;
        case OpContinuation:
            if (!inFragmentedMessage_) return fail(CloseProtocolError);
            fragments_ += payload_;
            if (fin) {
                event_ = fragmentOpcode_ == OpText ? Event::Text : Event::Binary;
                message_ = std::move(fragments_);
                fragments_.clear();
                inFragmentedMessage_ = false;
            }
            break;
        case OpPing:
            event_ = Event::Ping;
            message_ = std::move(payload_);
            break;
        case OpPong:
            event_ = Event::Pong;
            message_ = std::move(payload_);
            break;
        case OpClose:
            if (payload_.size() == 1) return fail(CloseProtocolError);
            closeCode_ = payload_.size() >= 2
                             ? static_cast<uint16_t>((static_cast<uint8_t>(payload_[0]) << 8) |
                                                     static_cast<uint8_t>(payload_[1]))
                             : 1005;
            event_ = Event::Close;
            message_ = payload_.size() > 2 ? payload_.substr(2) : std::string();
            break;
    }
    payload_.clear();
}

size_t Rfc6455FrameReader::feed(const char* data, size_t length) {
    if (stage_ == Stage::Failed) return 0;
    event_ = Event::None;
    frameEnded_ = false;
    message_.clear();
    closeCode_ = 0;

    size_t used = 0;
    while (used < length && !frameEnded_) {
        const uint8_t byte = static_cast<uint8_t>(data[used]);
        switch (stage_) {
            case Stage::Header:
                header_[headerBytes_++] = byte;
                ++used;
                if (headerBytes_ == 2) headerComplete();
                break;
            case Stage::ExtendedLength:
                lengthBytes_[lengthHave_++] = byte;
                ++used;
                if (lengthHave_ == lengthWanted_) {
                    payloadLength_ = 0;
                    for (size_t i = 0; i < lengthWanted_; ++i)
                        payloadLength_ = (payloadLength_ << 8) | lengthBytes_[i];
                    // The top bit of a 64-bit length must be clear.
                    if (lengthWanted_ == 8 && (lengthBytes_[0] & 0x80) != 0) {
                        fail(CloseProtocolError);
                    } else {
                        lengthKnown();
                    }
                }
                break;
            case Stage::Mask:
                mask_[maskHave_++] = byte;
                ++used;
                if (maskHave_ == 4) {
                    stage_ = Stage::Payload;
                    if (payloadLength_ == 0) frameComplete();
                }
                break;
            case Stage::Payload: {
                const size_t wanted = static_cast<size_t>(payloadLength_ - payload_.size());
                const size_t take = std::min(wanted, length - used);
                const size_t have = payload_.size();
                payload_.resize(have + take);
                for (size_t i = 0; i < take; ++i) {
                    payload_[have + i] =
                        static_cast<char>(static_cast<uint8_t>(data[used + i]) ^ mask_[(have + i) % 4]);
                }
                used += take;
                if (payload_.size() == payloadLength_) frameComplete();
                break;
            }
            case Stage::Failed:
                return used;
        }
    }
    return used;
}
