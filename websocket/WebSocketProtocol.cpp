// The web socket protocol after the handshake, written once for every driver: one place reads the RFC
// 6455 frames (through the frame reader), one reads the draft texts, one runs the closing handshake, one
// queues what goes out. Pure state and bytes; the time of every step comes in as an argument.
#include "websocket/WebSocketProtocol.h"

#include <algorithm>
#include <utility>

namespace {

using Action = WebSocketProtocol::Action;
using Type = WebSocketProtocol::Action::Type;

// A control frame's payload holds 125 bytes; a close frame's reason is what is left after the code.
constexpr size_t kMaxControlPayload = 125;
constexpr size_t kMaxCloseReason = kMaxControlPayload - 2;
// The status a close frame without one reads as; it is never sent.
constexpr uint16_t kNoStatus = 1005;
// Output room larger than this is given back once all of it has been sent.
constexpr size_t kKeptOutputCapacity = 64 * 1024;

void add(WebSocketProtocol::Step& step, Type type) {
    step.actions.push_back(Action{type, {}, 0, 0, {}});
}

// Cut to at most `limit` bytes without splitting a UTF-8 sequence.
std::string cutUtf8(const std::string& text, size_t limit) {
    if (text.size() <= limit) return text;
    size_t at = limit;
    while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
    return text.substr(0, at);
}

std::string closeFrame(uint16_t code, const std::string& reason) {
    if (code == 0) return encodeRfc6455Frame(OpClose, std::string());
    std::string payload;
    payload.push_back(static_cast<char>(code >> 8));
    payload.push_back(static_cast<char>(code & 0xFF));
    payload += reason;
    return encodeRfc6455Frame(OpClose, payload);
}

}  // namespace

WebSocketProtocol::WebSocketProtocol(Kind kind, int32_t idleTimeoutSeconds, FrameRoom& incoming)
    : kind_(kind),
      idleTimeout_(std::max<int32_t>(idleTimeoutSeconds, 0)),
      reader_(Rfc6455FrameReader::kMaxPayload, &incoming) {}

// ---- Inputs ----

WebSocketProtocol::Step WebSocketProtocol::start(TimePoint now, std::string bytesAfterHead) {
    Step step;
    if (stage_ != Stage::Created) return step;
    stage_ = Stage::Opening;
    openAt_ = now + kOpenPause;
    // Under the drafts what came with the head is key 3, which the handshake used; under RFC 6455 it is
    // the client's first frames, read once the connection is open.
    if (rfc6455()) firstBytes_ = std::move(bytesAfterHead);
    return settle(std::move(step));
}

WebSocketProtocol::Step WebSocketProtocol::receive(const char* data, size_t length, TimePoint now) {
    Step step;
    if (length == 0) return step;
    if (stage_ == Stage::Open) {
        refreshIdle(now);
        step.consumed = consumeOpen(step, data, length, now);
    } else if (stage_ == Stage::Closing) {
        step.consumed = drainClosing(step, data, length, now);
    }
    return settle(std::move(step));
}

WebSocketProtocol::Step WebSocketProtocol::receivePaused(TimePoint) {
    Step step;
    // A pause in the bytes ends the draft text read so far.
    if (stage_ == Stage::Open && !rfc6455() && !draftText_.empty()) {
        step.actions.push_back(Action{Type::Deliver, std::move(draftText_), 0, 0, {}});
        draftText_.clear();
    }
    return settle(std::move(step));
}

WebSocketProtocol::Step WebSocketProtocol::transportEnded(TimePoint) {
    Step step;
    // Nothing more can be said to a peer that is gone.
    if (stage_ != Stage::Closed) end(step);
    return settle(std::move(step));
}

WebSocketProtocol::Step WebSocketProtocol::sendText(const std::string& text, TimePoint now) {
    if (text.empty()) return Step{};
    return sendFramed(rfc6455() ? encodeRfc6455Frame(OpText, text) : encodeDraftFrame(text), now);
}

WebSocketProtocol::Step WebSocketProtocol::sendFramed(std::string_view frame, TimePoint now) {
    Step step;
    if (frame.empty()) return step;
    if (stage_ == Stage::Created || stage_ == Stage::Opening) {
        if (waiting() + frame.size() > kMaxOutgoing) {
            overflow(step, now);
        } else {
            heldBytes_ += frame.size();
            held_.emplace_back(frame);
        }
    } else if (stage_ == Stage::Open && queue(step, frame, Piece::Data, now)) {
        refreshIdle(now);
    }
    return settle(std::move(step));
}

WebSocketProtocol::Step WebSocketProtocol::sendPing(const std::string& payload, TimePoint now) {
    Step step;
    if (stage_ == Stage::Open && rfc6455()) {
        queue(step, encodeRfc6455Frame(OpPing, payload.substr(0, kMaxControlPayload)), Piece::Control, now);
    }
    return settle(std::move(step));
}

WebSocketProtocol::Step WebSocketProtocol::requestClose(uint16_t code, const std::string& reason,
                                                        TimePoint now) {
    Step step;
    if (stage_ == Stage::Created) {
        end(step);
    } else if (stage_ == Stage::Opening) {
        open(step, now);
        if (stage_ == Stage::Open) beginClose(step, code, reason, now);
    } else if (stage_ == Stage::Open) {
        beginClose(step, code, reason, now);
    }
    return settle(std::move(step));
}

WebSocketProtocol::Step WebSocketProtocol::timerFired(TimePoint now) {
    Step step;
    switch (stage_) {
        case Stage::Opening:
            if (now >= openAt_) open(step, now);
            break;
        case Stage::Open:
            if (sent_ < out_.size() && now - lastProgress_ >= kWriteStall) {
                end(step);
            } else if (idleTimeout_ != 0 && now >= idleUntil_) {
                beginClose(step, CloseGoingAway, std::string(), now);
            }
            break;
        case Stage::Closing:
            if (now >= closingUntil_ || now - lastByte_ >= kCloseQuiet) end(step);
            break;
        case Stage::Created:
        case Stage::Closed:
            break;
    }
    return settle(std::move(step));
}

WebSocketProtocol::Step WebSocketProtocol::sentDirect(std::string_view frame, size_t count, TimePoint now) {
    Step step;
    if (frame.empty() || !takesDirect(frame.size())) return step;
    if (count < frame.size()) {
        queue(step, frame, Piece::Data, now);
        if (count != 0) advance(count, now);
    } else {
        // Gone whole: nothing is kept, and no frame boundary is left to track.
        lastProgress_ = now;
    }
    refreshIdle(now);
    return settle(std::move(step));
}

WebSocketProtocol::Step WebSocketProtocol::written(size_t count, TimePoint now) {
    Step step;
    count = std::min(count, out_.size() - sent_);
    if (count == 0) return step;
    advance(count, now);
    return settle(std::move(step));
}

void WebSocketProtocol::advance(size_t count, TimePoint now) {
    sent_ += count;
    lastProgress_ = now;
    while (!frameEnds_.empty() && frameEnds_.front() <= sent_) {
        boundary_ = frameEnds_.front();
        frameEnds_.pop_front();
    }
    if (pongAt_ && *pongAt_ < sent_) pongAt_.reset();
    if (sent_ == out_.size()) {
        // A burst's buffer is let go once it has left; one of everyday size is kept for the next frame.
        if (out_.capacity() > kKeptOutputCapacity) {
            std::string().swap(out_);
        } else {
            out_.clear();
        }
        sent_ = 0;
        boundary_ = 0;
    }
}

// ---- Reading ----

void WebSocketProtocol::open(Step& step, TimePoint now) {
    stage_ = Stage::Open;
    add(step, Type::Open);
    refreshIdle(now);
    if (!firstBytes_.empty()) {
        std::string first;
        first.swap(firstBytes_);
        for (size_t at = 0; at < first.size() && stage_ == Stage::Open;) {
            const size_t used = consumeOpen(step, first.data() + at, first.size() - at, now);
            if (used == 0) break;
            at += used;
        }
    }
    // Messages that waited for the open go after what the first bytes asked for, as they always did.
    std::deque<std::string> held;
    held.swap(held_);
    heldBytes_ = 0;
    bool sentAny = false;
    for (std::string& frame : held) {
        if (stage_ != Stage::Open || !queue(step, frame, Piece::Data, now)) break;
        sentAny = true;
    }
    if (sentAny) refreshIdle(now);
}

size_t WebSocketProtocol::consumeOpen(Step& step, const char* data, size_t length, TimePoint now) {
    return rfc6455() ? consumeFrames(step, data, length, now) : consumeDraft(step, data, length);
}

size_t WebSocketProtocol::consumeDraft(Step& step, const char* data, size_t length) {
    // Any byte but 0x00 and 0xFF is text; either of them ends the text so far. The 0xFF 0x00 that
    // draft 76 calls a close is two delimiters here, as it has always been.
    for (size_t i = 0; i < length; ++i) {
        const char byte = data[i];
        if (byte != '\x00' && byte != '\xFF') {
            if (draftText_.size() >= kMaxDraftText) {
                end(step);
                return i;
            }
            draftText_.push_back(byte);
        } else if (!draftText_.empty()) {
            step.actions.push_back(Action{Type::Deliver, std::move(draftText_), 0, 0, {}});
            draftText_.clear();
        }
    }
    return length;
}

size_t WebSocketProtocol::consumeFrames(Step& step, const char* data, size_t length, TimePoint now) {
    using Event = Rfc6455FrameReader::Event;
    size_t at = 0;
    while (at < length && stage_ == Stage::Open) {
        const size_t used = reader_.feed(data + at, length - at);
        at += used;
        if (!reader_.frameEnded()) {
            if (used == 0) break;
            continue;
        }
        switch (reader_.event()) {
            case Event::Text:
                step.actions.push_back(Action{Type::Deliver, reader_.message(), 0, 0, {}});
                break;
            case Event::Ping:
                // The bytes after a ping wait for the next call, so that the driver can write the pong
                // first: only a pong the transport has not taken is replaced by a newer one.
                queue(step, encodeRfc6455Frame(OpPong, reader_.message()), Piece::Pong, now);
                return at;
            case Event::Close:
                answerPeerClose(step);
                return at;
            case Event::Error:
                beginClose(step, reader_.closeCode(), std::string(), now);
                // What follows the fault is drained like anything that comes after our close.
                return at + drainClosing(step, data + at, length - at, now);
            case Event::None:
            case Event::Binary:
            case Event::Pong:
                break;
        }
    }
    return at;
}

size_t WebSocketProtocol::drainClosing(Step& step, const char* data, size_t length, TimePoint now) {
    if (length == 0) return 0;
    lastByte_ = now;
    size_t at = 0;
    while (at < length) {
        const size_t used = reader_.feed(data + at, length - at);
        // A reader that failed takes nothing more: the rest is only drained.
        if (used == 0) return length;
        at += used;
        if (reader_.event() == Rfc6455FrameReader::Event::Close) {
            end(step);
            return at;
        }
    }
    return at;
}

void WebSocketProtocol::answerPeerClose(Step& step) {
    // The peer's code is echoed (without its reason); the frame reader has refused a code that may not
    // be sent and a reason that is not UTF-8 already. A close without a code is answered with one without.
    const uint16_t peerCode = reader_.closeCode();
    const uint16_t answer = peerCode == kNoStatus ? 0 : peerCode;
    const std::string frame = closeFrame(answer, std::string());
    out_ += frame;
    frameEnds_.push_back(out_.size());
    step.actions.push_back(Action{Type::Close, {}, answer, 0, {}});
    step.actions.push_back(Action{Type::Write, {}, 0, frame.size(), {}});
    // The peer has closed already: nothing is waited for, what is queued gets one try.
    end(step);
}

// ---- Closing ----

void WebSocketProtocol::beginClose(Step& step, uint16_t code, const std::string& reason, TimePoint now) {
    if (!rfc6455()) {
        // The drafts have no close frame to send.
        end(step);
        return;
    }
    const std::string text = cutUtf8(reason, kMaxCloseReason);
    const std::string frame = closeFrame(code, text);
    if (sent_ == out_.size()) lastProgress_ = now;
    out_ += frame;
    frameEnds_.push_back(out_.size());
    step.actions.push_back(Action{Type::Close, text, code, 0, {}});
    step.actions.push_back(Action{Type::Write, {}, 0, frame.size(), {}});
    stage_ = Stage::Closing;
    closingUntil_ = now + kCloseDrain;
    lastByte_ = now;
}

void WebSocketProtocol::end(Step& step) {
    stage_ = Stage::Closed;
    held_.clear();
    heldBytes_ = 0;
    draftText_.clear();
    add(step, Type::End);
}

// ---- Writing ----

size_t WebSocketProtocol::waiting() const {
    return out_.size() - sent_ + heldBytes_;
}

bool WebSocketProtocol::queue(Step& step, std::string_view frame, Piece piece, TimePoint now) {
    if (piece == Piece::Pong && pongAt_) {
        // A pong not yet begun answers the newer ping instead, in its place.
        const size_t at = *pongAt_;
        const size_t grows = frame.size() > pongSize_ ? frame.size() - pongSize_ : 0;
        if (waiting() + grows > kMaxOutgoing) {
            overflow(step, now);
            return false;
        }
        out_.replace(at, pongSize_, frame);
        for (size_t& frameEnd : frameEnds_) {
            if (frameEnd > at) frameEnd = frameEnd + frame.size() - pongSize_;
        }
        pongSize_ = frame.size();
        step.actions.push_back(Action{Type::Write, {}, 0, frame.size(), {}});
        return true;
    }
    if (waiting() + frame.size() > kMaxOutgoing) {
        overflow(step, now);
        return false;
    }
    if (sent_ == out_.size()) lastProgress_ = now;
    if (piece == Piece::Pong) {
        pongAt_ = out_.size();
        pongSize_ = frame.size();
    }
    out_ += frame;
    frameEnds_.push_back(out_.size());
    step.actions.push_back(Action{Type::Write, {}, 0, frame.size(), {}});
    return true;
}

void WebSocketProtocol::overflow(Step& step, TimePoint now) {
    // A peer that lets this much pile up is not reading: what has not begun to leave is dropped, the
    // frame on its way is finished (a frame cut short would garble the close after it), and the peer
    // hears why if it still takes anything.
    held_.clear();
    heldBytes_ = 0;
    const size_t keep = sent_ > boundary_ && !frameEnds_.empty() ? frameEnds_.front() : sent_;
    out_.resize(keep);
    while (!frameEnds_.empty() && frameEnds_.back() > keep) frameEnds_.pop_back();
    if (pongAt_ && *pongAt_ >= keep) pongAt_.reset();
    if (stage_ == Stage::Created) {
        end(step);
        return;
    }
    if (stage_ == Stage::Opening) open(step, now);
    if (stage_ == Stage::Open) beginClose(step, kClosePolicyViolation, std::string(), now);
}

// ---- Time ----

void WebSocketProtocol::refreshIdle(TimePoint now) {
    if (idleTimeout_ != 0) idleUntil_ = now + std::chrono::seconds(idleTimeout_);
}

std::optional<WebSocketProtocol::TimePoint> WebSocketProtocol::dueAt() const {
    switch (stage_) {
        case Stage::Opening:
            return openAt_;
        case Stage::Open: {
            std::optional<TimePoint> due;
            if (sent_ < out_.size()) due = lastProgress_ + kWriteStall;
            if (idleTimeout_ != 0 && (!due || idleUntil_ < *due)) due = idleUntil_;
            return due;
        }
        case Stage::Closing:
            return std::min(closingUntil_, lastByte_ + kCloseQuiet);
        case Stage::Created:
        case Stage::Closed:
            return std::nullopt;
    }
    return std::nullopt;
}

WebSocketProtocol::Step WebSocketProtocol::settle(Step&& step) {
    const std::optional<TimePoint> due = dueAt();
    if (due == armed_) return std::move(step);
    armed_ = due;
    if (due) {
        step.actions.push_back(Action{Type::Timer, {}, 0, 0, *due});
    } else {
        add(step, Type::CancelTimer);
    }
    return std::move(step);
}
