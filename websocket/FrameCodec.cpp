// Draft and RFC 6455 framing. The reader is a byte-at-a-time state machine so that it can be fed whatever
// the socket had ready and pick up where it stopped; payloads are unmasked as they arrive.
#include "websocket/FrameCodec.h"

#include <malloc.h>

#include <algorithm>

// Builds server frames as strings and takes client frames apart as their bytes arrive. In the
// reader, feed moves stage_ from the two header bytes through an optional longer length and the
// mask to the payload; headerComplete, lengthKnown and frameComplete check what has arrived and
// choose the next stage. A feed stops at the end of a frame, so the caller must read the event and
// then feed the bytes that were not consumed. Results last until the next feed, while fragments_
// and inFragmentedMessage_ live on from frame to frame until a message is whole. After fail the
// reader stays in its failed stage for good.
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
    // The longest header here is 10 bytes: two, and eight of extended length. Server frames carry
    // no mask.
    frame.reserve(payload.size() + 10);
    frame.push_back(static_cast<char>(0x80 | (opcode & 0x0F)));
    const uint64_t length = payload.size();
    // The shortest form that fits is used, with the high byte first. 125 is the single byte 0x7D,
    // 126 becomes 0x7E 0x00 0x7E, and 65536 becomes 0x7F and eight bytes ending in 0x01 0x00 0x00.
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
    // The high byte goes first: 1000 is 0x03E8, so the whole frame is 0x88 0x02 0x03 0xE8.
    payload.push_back(static_cast<char>(code >> 8));
    payload.push_back(static_cast<char>(code & 0xFF));
    return encodeRfc6455Frame(OpClose, payload);
}

bool isSendableCloseCode(uint16_t code) {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

bool isValidUtf8(const std::string& text) {
    // Read as unsigned, because where char is signed a byte from 0x80 up would be negative and
    // would pass for ASCII below.
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned char lead = *p;
        if (lead < 0x80) {
            ++p;
            continue;
        }
        size_t more;
        uint32_t code;
        if (lead >= 0xC2 && lead <= 0xDF) {
            more = 1;
            code = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            more = 2;
            code = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            more = 3;
            code = lead & 0x07;
        } else {
            return false;  // a continuation byte, an overlong two-byte lead, or past U+10FFFF
        }
        // The lead and its continuation bytes need more + 1 bytes. A text that ends inside a
        // character is therefore invalid, which is why fragments are checked only once joined.
        if (static_cast<size_t>(end - p) <= more) return false;
        for (size_t i = 1; i <= more; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits: 0xC3 0xA9 gives 3, then (3 << 6) | 0x29 =
            // 0xE9.
            code = (code << 6) | (p[i] & 0x3F);
        }
        // Overlong forms, UTF-16 surrogates and code points past U+10FFFF are not UTF-8.
        if ((more == 2 && code < 0x800) || (more == 3 && (code < 0x10000 || code > 0x10FFFF)) ||
            (code >= 0xD800 && code <= 0xDFFF)) {
            // Examples are 0xE0 0x80 0x80, which gives 0, 0xED 0xA0 0x80, which gives the
            // surrogate 0xD800, and 0xF4 0x90 0x80 0x80, which gives 0x110000.
            return false;
        }
        p += more + 1;
    }
    return true;
}

namespace {

// A message buffer larger than this is let go rather than kept for the next message.
constexpr size_t kKeptCapacity = 64 * 1024;
// Once unfinished frames have held this much and given most of it back, the C library is asked to hand
// its free memory back to the system: blocks this large come from its heaps once one has been freed, and
// stay mapped after a burst unless trimmed.
constexpr size_t kTrimAfter = size_t{4} << 20;

void release(std::string& buffer) {
    std::string().swap(buffer);
}

}  // namespace

FrameRoom& FrameRoom::incoming() {
    static FrameRoom room(kIncomingMax);
    return room;
}

bool FrameRoom::take(size_t bytes) {
    size_t held = held_.load();
    do {
        if (bytes > max_ - held) return false;
    } while (!held_.compare_exchange_weak(held, held + bytes));
    size_t highest = highest_.load();
    while (held + bytes > highest && !highest_.compare_exchange_weak(highest, held + bytes)) {
    }
    return true;
}

void FrameRoom::give(size_t bytes) {
    if (bytes == 0) return;
    const size_t left = held_.fetch_sub(bytes) - bytes;
    size_t highest = highest_.load();
    if (highest >= kTrimAfter && left < highest / 4 && highest_.compare_exchange_strong(highest, left)) {
        malloc_trim(0);
    }
}

FrameRoomHold& FrameRoomHold::operator=(const FrameRoomHold& other) {
    if (this != &other) {
        hold(0);
        room_ = other.room_;
        hold(other.held_);
    }
    return *this;
}

bool FrameRoomHold::hold(size_t bytes) {
    if (room_ == nullptr) return true;
    if (bytes > held_) {
        if (!room_->take(bytes - held_)) return false;
    } else {
        room_->give(held_ - bytes);
    }
    held_ = bytes;
    return true;
}

void Rfc6455FrameReader::fail(uint16_t code) {
    stage_ = Stage::Failed;
    event_ = Event::Error;
    closeCode_ = code;
    frameEnded_ = true;
    // Nothing more is read: what was kept of the frame and the message goes.
    release(payload_);
    release(fragments_);
    room_.hold(0);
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
    // With 126 and 127 refused here, a control frame cannot reach the extended length stage.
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
    // Grown as the bytes come, not as the header announces: a peer that announces a megabyte and sends
    // nothing holds nothing.
    payload_.clear();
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
                if (opcode == OpText && !isValidUtf8(payload_)) return fail(CloseInvalidPayload);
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
                if (fragmentOpcode_ == OpText && !isValidUtf8(fragments_)) return fail(CloseInvalidPayload);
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
            if (payload_.size() >= 2) {
                const auto code = static_cast<uint16_t>((static_cast<uint8_t>(payload_[0]) << 8) |
                                                        static_cast<uint8_t>(payload_[1]));
                // Echoing a code the peer may not send would only pass its error back to it.
                if (!isSendableCloseCode(code)) return fail(CloseProtocolError);
                if (!isValidUtf8(payload_.substr(2))) return fail(CloseInvalidPayload);
                closeCode_ = code;
                message_ = payload_.substr(2);
            } else {
                closeCode_ = 1005;
                message_.clear();
            }
            event_ = Event::Close;
            break;
    }
    payload_.clear();
    // A whole message is no longer an unfinished frame; the fragments of one still coming are.
    room_.hold(inFragmentedMessage_ ? fragments_.size() : 0);
}

size_t Rfc6455FrameReader::feed(const char* data, size_t length) {
    if (stage_ == Stage::Failed) return 0;
    event_ = Event::None;
    frameEnded_ = false;
    if (message_.capacity() > kKeptCapacity) {
        release(message_);
    } else {
        message_.clear();
    }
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
                if (!room_.hold(have + take + fragments_.size())) {
                    fail(CloseMessageTooBig);
                    return used;
                }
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
