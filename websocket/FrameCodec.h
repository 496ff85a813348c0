// Web socket frames as pure byte work, free of I/O so that tests and fuzzers can call it on any bytes:
// the draft framing (0x00 text 0xFF), RFC 6455 server frames (FIN, unmasked) and a reader that turns
// the client's RFC 6455 bytes into whole messages (unmasked, fragments joined, control frames apart).
// A reader belongs to one connection and is used by one thread at a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

// Draft 75/76 text frame: 0x00, the text, 0xFF.
std::string encodeDraftFrame(const std::string& text);

enum Rfc6455Opcode : uint8_t {
    OpContinuation = 0x0,
    OpText = 0x1,
    OpBinary = 0x2,
    OpClose = 0x8,
    OpPing = 0x9,
    OpPong = 0xA,
};

// Status codes this server sends in close frames.
enum Rfc6455CloseCode : uint16_t {
    CloseNormal = 1000,
    CloseGoingAway = 1001,
    CloseProtocolError = 1002,
    CloseInvalidPayload = 1007,
    ClosePolicyViolation = 1008,
    CloseMessageTooBig = 1009,
};

// true for a status code a peer may put in a close frame: 1000-1003, 1007-1014 and 3000-4999. The rest
// are reserved (1004, 1015 and those not yet assigned), mean "no code" or "no close frame" (1005, 1006)
// or are not status codes at all (below 1000, 5000 and up).
bool isSendableCloseCode(uint16_t code);

// true when text is well-formed UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
bool isValidUtf8(const std::string& text);

// One unmasked server frame with FIN set and the shortest length form.
std::string encodeRfc6455Frame(uint8_t opcode, const std::string& payload);
// A close frame carrying a status code (no reason text).
std::string encodeRfc6455Close(uint16_t code);

// The room that unfinished incoming frames hold together, over every reader that shares it: a reader
// takes room for the bytes of a frame or of a fragmented message it keeps, and gives it back once the
// message is whole, it fails, or it is gone. Atomic: readers on every loop thread share one.
class FrameRoom {
  public:
    // Unfinished frames of every web socket of the process together.
    static constexpr size_t kIncomingMax = size_t{16} << 20;
    // The process's room for every web socket's incoming frames.
    static FrameRoom& incoming();

    explicit FrameRoom(size_t max) : max_(max) {}
    FrameRoom(const FrameRoom&) = delete;
    FrameRoom& operator=(const FrameRoom&) = delete;

    // false when that would pass the bound (nothing taken then).
    bool take(size_t bytes);
    void give(size_t bytes);
    size_t held() const { return held_.load(); }

  private:
    const size_t max_;
    std::atomic<size_t> held_{0};
    // The most held since memory was last handed back to the system.
    std::atomic<size_t> highest_{0};
};

// What one reader holds of a FrameRoom; a copy of a reader (a test replaying from a state) holds room
// of its own for what it copied, when there is room for it.
class FrameRoomHold {
  public:
    explicit FrameRoomHold(FrameRoom* room) : room_(room) {}
    FrameRoomHold(const FrameRoomHold& other) : room_(other.room_) { hold(other.held_); }
    FrameRoomHold& operator=(const FrameRoomHold& other);
    ~FrameRoomHold() { hold(0); }

    // Holds room for `bytes` bytes in all, taking or giving back the difference; false when the room has
    // not that much (what was held stays held).
    bool hold(size_t bytes);

  private:
    FrameRoom* room_;
    size_t held_ = 0;
};

class Rfc6455FrameReader {
  public:
    enum class Event {
        None,    // more bytes are needed
        Text,    // message() holds a whole text message (valid UTF-8; otherwise Error with 1007)
        Binary,  // message() holds a whole binary message
        Ping,    // message() holds the ping payload, to be echoed in a pong
        Pong,    // message() holds the pong payload
        Close,   // closeCode() holds the peer's status (1005 when it sent none), message() its reason;
                 // a code that may not be sent is Error 1002, a reason that is not UTF-8 Error 1007
        Error,   // closeCode() holds the status to close with; the reader accepts nothing more
    };

    // Largest payload of a frame, and of a message made of fragments, that the reader accepts.
    static constexpr uint64_t kMaxPayload = 1u << 20;

    // room: where the bytes of unfinished frames are counted (none: only maxPayload bounds them); past
    // its bound the frame that would grow it fails with 1009.
    explicit Rfc6455FrameReader(uint64_t maxPayload = kMaxPayload, FrameRoom* room = nullptr)
        : maxPayload_(maxPayload), room_(room) {}

    // Consumes bytes until one frame is complete or the bytes run out; returns how many were consumed.
    // A frame that only adds a fragment completes without an event (frameEnded() tells). The event and
    // its data stay readable until the next feed.
    size_t feed(const char* data, size_t length);
    size_t feed(const std::string& bytes) { return feed(bytes.data(), bytes.size()); }

    Event event() const { return event_; }
    bool frameEnded() const { return frameEnded_; }
    const std::string& message() const { return message_; }
    uint16_t closeCode() const { return closeCode_; }

  private:
    enum class Stage { Header, ExtendedLength, Mask, Payload, Failed };

    void headerComplete();
    void lengthKnown();
    void frameComplete();
    void fail(uint16_t code);

    const uint64_t maxPayload_;
    // Room for the bytes of payload_ and fragments_.
    FrameRoomHold room_;
    Stage stage_ = Stage::Header;
    uint8_t header_[2] = {0, 0};
    size_t headerBytes_ = 0;
    uint8_t lengthBytes_[8] = {};
    size_t lengthWanted_ = 0;
    size_t lengthHave_ = 0;
    uint8_t mask_[4] = {0, 0, 0, 0};
    size_t maskHave_ = 0;
    uint64_t payloadLength_ = 0;
    std::string payload_;
    std::string fragments_;
    uint8_t fragmentOpcode_ = 0;
    bool inFragmentedMessage_ = false;

    Event event_ = Event::None;
    bool frameEnded_ = false;
    std::string message_;
    uint16_t closeCode_ = 0;
};
