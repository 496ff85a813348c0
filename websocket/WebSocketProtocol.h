// One web socket connection after its handshake, as a state machine without I/O: RFC 6455 (frames,
// fragments, ping and pong, the closing handshake) and drafts 76 and 75 (0x00 text 0xFF). It holds no
// socket, no thread and no clock: the caller passes the time in, feeds it what arrived and what is to be
// said, and carries out the actions each call returns. It keeps the bytes waiting to go out itself, so
// that it can bound them and let a newer ping's pong stand in for one not yet sent. One thread at a time.
//
// How a connection driver runs it over a transport (recv, send, pending) on a loop:
//  - start(now, the bytes that came after the request head) once the handshake reply is written;
//  - receive(bytes, now) with what recv returned: it takes them all but after the end, before the open,
//    or after a ping (write what waits, then feed it the rest), receivePaused(now) when recv has nothing more
//    for now (a pause ends a draft text), and transportEnded(now) at the peer's end of stream or a broken
//    transport;
//  - sendText / sendPing / requestClose for what the server has to say, timerFired(now) when the one
//    timer of the connection is due, written(n, now) after a send took n bytes of output();
//  - each call's actions in their order: Open: the peer must still be there (a zero-length send); if
//    it is gone the listener hears onError and the connection is dropped with the rest of the actions;
//    otherwise onOpen. Deliver: onMessage. Write: send output() as far as the transport takes it, and
//    watch for writability while some is left. Timer / CancelTimer: re-arm or clear the timer. End: one
//    more try at output(), then close the transport and tell the listener onClose.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "websocket/FrameCodec.h"

class WebSocketProtocol {
  public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;

    enum class Kind { Rfc6455, Draft76, Draft75 };

    // Status sent when the peer lets more than kMaxOutgoing bytes pile up.
    static constexpr uint16_t kClosePolicyViolation = 1008;
    // Bytes that may wait to go out on one connection (framed messages, pongs, the rest of a frame).
    static constexpr size_t kMaxOutgoing = size_t{1} << 20;
    // A draft text longer than the largest RFC 6455 message ends the connection (the drafts have no
    // status to give).
    static constexpr size_t kMaxDraftText = Rfc6455FrameReader::kMaxPayload;
    // A connection just opened is looked at once more this much later: a peer gone at once only errs.
    static constexpr auto kOpenPause = std::chrono::milliseconds(10);
    // A frame is written whole or the connection ends: a peer that takes nothing for this long is gone.
    static constexpr auto kWriteStall = std::chrono::seconds(5);
    // After a close frame of ours, incoming bytes are drained until the peer's close, its end, a quiet
    // spell or this limit, so that closing with unread data does not reset the connection and lose the
    // close frame on the way.
    static constexpr auto kCloseDrain = std::chrono::milliseconds(500);
    static constexpr auto kCloseQuiet = std::chrono::milliseconds(50);

    struct Action {
        enum class Type {
            Open,         // the opening pause is over
            Deliver,      // text: a whole message for the listener
            Write,        // size bytes were added to output() (or a pong there was replaced)
            Close,        // a close frame with code (0: none) and reason text went into output()
            End,          // close the transport now
            Timer,        // the connection's timer is due at `at` (replaces any earlier one)
            CancelTimer,  // nothing is timed any more
        };
        Type type;
        std::string text;
        uint16_t code = 0;
        size_t size = 0;
        TimePoint at{};
    };

    struct Step {
        size_t consumed = 0;  // bytes of the receive call that the protocol took
        std::vector<Action> actions;
    };

    // idleTimeoutSeconds: a connection with no traffic for this long is closed (0: never). incoming: the
    // room that the peer's unfinished frames take, shared with other connections.
    WebSocketProtocol(Kind kind, int32_t idleTimeoutSeconds, FrameRoom& incoming = FrameRoom::incoming());

    Step start(TimePoint now, std::string bytesAfterHead);
    Step receive(const char* data, size_t length, TimePoint now);
    Step receive(std::string_view bytes, TimePoint now) { return receive(bytes.data(), bytes.size(), now); }
    Step receivePaused(TimePoint now);
    Step transportEnded(TimePoint now);
    // One text message (already in the connection's coding); an empty one is skipped. Messages given
    // before the open wait for it; after a close began they are dropped.
    Step sendText(const std::string& text, TimePoint now);
    // The same for a message framed already for this connection's kind (a frame shared by every
    // connection of that kind): the bytes of one text frame, kept and bounded like any other.
    Step sendFramed(std::string_view frame, TimePoint now);
    // Whether a frame of this size may be handed to the transport straight from where it lies (a frame
    // shared by many connections) instead of through output(): the connection is open and nothing waits.
    bool takesDirect(size_t frameSize) const {
        return stage_ == Stage::Open && sent_ == out_.size() && frameSize <= kMaxOutgoing;
    }
    // After takesDirect: the transport took count bytes of frame; what it left waits in output() as the
    // rest of a frame on its way, as if the frame had been given to sendFramed and count bytes written.
    Step sentDirect(std::string_view frame, size_t count, TimePoint now);
    // RFC 6455 only; the payload is cut to the 125 bytes a control frame holds.
    Step sendPing(const std::string& payload, TimePoint now);
    // Begins the closing handshake (RFC 6455) or ends the connection (drafts). A connection still in its
    // opening pause opens first, so the listener hears open, then close. The reason is cut to fit.
    Step requestClose(uint16_t code, const std::string& reason, TimePoint now);
    Step timerFired(TimePoint now);
    Step written(size_t count, TimePoint now);

    // The bytes waiting to go out, oldest first.
    std::string_view output() const { return std::string_view(out_).substr(sent_); }
    bool isOpen() const { return stage_ == Stage::Open; }
    bool hasEnded() const { return stage_ == Stage::Closed; }

  private:
    enum class Stage { Created, Opening, Open, Closing, Closed };
    enum class Piece { Data, Pong, Control };

    bool rfc6455() const { return kind_ == Kind::Rfc6455; }
    void open(Step& step, TimePoint now);
    size_t consumeOpen(Step& step, const char* data, size_t length, TimePoint now);
    size_t consumeDraft(Step& step, const char* data, size_t length);
    size_t consumeFrames(Step& step, const char* data, size_t length, TimePoint now);
    size_t drainClosing(Step& step, const char* data, size_t length, TimePoint now);
    void answerPeerClose(Step& step);
    void beginClose(Step& step, uint16_t code, const std::string& reason, TimePoint now);
    void end(Step& step);
    // Appends one whole frame to the output; false when it would pass kMaxOutgoing (the connection then
    // ends instead, with close 1008 for RFC 6455 peers).
    bool queue(Step& step, std::string_view frame, Piece piece, TimePoint now);
    void overflow(Step& step, TimePoint now);
    // count bytes of the output (at most what waits, at least one) were taken by the transport.
    void advance(size_t count, TimePoint now);
    size_t waiting() const;
    void refreshIdle(TimePoint now);
    std::optional<TimePoint> dueAt() const;
    // Adds a Timer or CancelTimer action when the due time changed; every public call ends with it.
    Step settle(Step&& step);

    const Kind kind_;
    const int32_t idleTimeout_;
    Stage stage_ = Stage::Created;
    Rfc6455FrameReader reader_;
    std::string draftText_;
    std::string firstBytes_;
    std::deque<std::string> held_;  // frames of messages given before the open
    size_t heldBytes_ = 0;

    std::string out_;
    size_t sent_ = 0;
    std::deque<size_t> frameEnds_;  // where the frames of out_ not yet wholly sent end
    size_t boundary_ = 0;           // the end of the last frame wholly sent
    std::optional<size_t> pongAt_;  // where a pong none of which is sent starts
    size_t pongSize_ = 0;

    TimePoint openAt_{};
    TimePoint idleUntil_{};
    TimePoint lastProgress_{};
    TimePoint closingUntil_{};
    TimePoint lastByte_{};
    std::optional<TimePoint> armed_;
};
