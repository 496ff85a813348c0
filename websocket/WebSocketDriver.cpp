// The connection driver: the machine decides, the driver does. Output is written once per call, after
// every action of it was applied, so a batch of queued messages leaves in as few sends as the socket
// allows; an action that ends the connection gets one more try at what waits before the close.
#include "websocket/WebSocketDriver.h"

#include <algorithm>
#include <climits>
#include <exception>

#include "websocket/WebSocketListener.h"

namespace {

// Reads of one connection per readiness, so that one busy peer cannot hold up the others.
constexpr int kReadsPerWake = 16;

// The machine's deadline may come a sixteenth of its distance late, a second at most: a deadline that
// every write or byte pushes on (the write stall, the quiet spell of a close) then moves among the loop's
// timers once per slack instead of on every call, and the 10 ms pause of an opening stays short.
constexpr int64_t kTimerSlackShare = 16;
constexpr int64_t kTimerSlackMaxMs = 1000;
// The periodic message may come a tenth of its period late, so that the loop sends the control events of
// all its connections in a few wake-ups a period, not one per connection.
constexpr int64_t kPeriodicSlackShare = 10;

int64_t toMs(std::chrono::steady_clock::duration d) {
    return std::chrono::ceil<std::chrono::milliseconds>(d).count();
}

}  // namespace

WebSocketDriver::WebSocketDriver(std::unique_ptr<WebSocketTransport> transport,
                                 std::shared_ptr<WebSocketListener> listener, QueuedWork& queued, Setup setup)
    : transport_(std::move(transport)),
      listener_(std::move(listener)),
      queued_(queued),
      kind_(setup.kind),
      protocol_(setup.kind, setup.idleTimeoutSeconds),
      toJson_(setup.toJson),
      bytesAfterHead_(std::move(setup.bytesAfterHead)),
      request_(std::move(setup.request)),
      periodic_(std::move(setup.periodic)) {}

WebSocketDriver::~WebSocketDriver() {
    if (transport_) transport_->close();
}

void WebSocketDriver::start(const LoopSeat& seat, TimePoint now) {
    loop_ = seat.loop;
    onReady_ = seat.ready;
    data_ = seat.data;
    timer_.fire = seat.timer;
    timer_.data = seat.data;
    pendingRead_.fire = seat.pendingRead;
    pendingRead_.data = seat.data;
    if (periodic_) {
        periodicTimer_.fire = seat.periodic;
        periodicTimer_.data = seat.data;
        periodicTimer_.period_ms =
            static_cast<int32_t>(std::clamp<int64_t>(toMs(periodic_->period), 1, INT32_MAX));
        periodicTimer_.slack_ms = static_cast<int32_t>(periodicTimer_.period_ms / kPeriodicSlackShare);
    }
    apply(protocol_.start(now, std::move(bytesAfterHead_)), now);
    // What was queued before the loop took the connection waits in the machine for the opening.
    takeWork(now);
    settleOutput(now);
}

void WebSocketDriver::refuse() {
    if (closed_) return;
    closed_ = true;
    leaveLoop();
    if (transport_) transport_->close();
    try {
        if (listener_) listener_->onError();
    } catch (const std::exception&) {
        // Nothing more to tell anyone.
    }
    listener_.reset();
}

void WebSocketDriver::work(TimePoint now) {
    if (closed_) return;
    takeWork(now);
    settleOutput(now);
}

void WebSocketDriver::deliver(const OutgoingMessage& message, TimePoint now) {
    if (closed_) return;
    sendAlone(message, now);
    settleOutput(now);
}

void WebSocketDriver::takeWork(TimePoint now) {
    bool stop = false;
    queued_.takeQueued(taken_, stop);
    // A stop ends the connection without what was queued beside it.
    if (stop) {
        taken_.clear();
        apply(protocol_.requestClose(CloseGoingAway, std::string(), now), now);
        return;
    }
    if (taken_.size() == 1) {
        sendAlone(*taken_.front(), now);
    } else {
        // Several at once go out together in as few sends as the socket allows.
        for (const OutgoingMessagePtr& message : taken_) {
            if (closed_) break;
            send(*message, now);
        }
    }
    // The shared messages go as soon as they are framed here; the room stays.
    taken_.clear();
}

void WebSocketDriver::send(const OutgoingMessage& message, TimePoint now) {
    // An empty message is skipped: no frame, and no refresh of the idle deadline.
    if (message.text().empty()) return;
    apply(protocol_.sendFramed(message.frame(kind_, toJson_), now), now);
}

void WebSocketDriver::sendAlone(const OutgoingMessage& message, TimePoint now) {
    if (message.text().empty()) return;
    const std::string& frame = message.frame(kind_, toJson_);
    if (!protocol_.takesDirect(frame.size())) {
        apply(protocol_.sendFramed(frame, now), now);
        return;
    }
    // The usual event: one frame to a connection with nothing waiting, written from the shared bytes
    // without a copy; only what the socket does not take is kept.
    const ssize_t n = transport_->send(frame.data(), frame.size());
    if (n == STREAM_FAILED) {
        broken(now);
        return;
    }
    apply(protocol_.sentDirect(frame, n > 0 ? static_cast<size_t>(n) : 0, now), now);
}

void WebSocketDriver::broken(TimePoint now) {
    apply(protocol_.transportEnded(now), now);
    if (!closed_) finish();
}

void WebSocketDriver::readable(TimePoint now, char* buffer, size_t size) {
    for (int i = 0; i < kReadsPerWake && !closed_; ++i) {
        const ssize_t n = transport_->receive(buffer, size);
        if (n > 0) {
            // The protocol stops after a ping: its pong is written before the rest is read, so that
            // only a pong the socket did not take is replaced by a newer one.
            size_t at = 0;
            while (at < static_cast<size_t>(n) && !closed_) {
                WebSocketProtocol::Step step =
                    protocol_.receive(buffer + at, static_cast<size_t>(n) - at, now);
                const size_t used = step.consumed;
                apply(std::move(step), now);
                settleOutput(now);
                if (used == 0) break;
                at += used;
            }
            continue;
        }
        if (n == STREAM_WAIT) {
            apply(protocol_.receivePaused(now), now);
        } else {
            // The peer's end of stream, or a broken connection: nothing more can be said to it.
            apply(protocol_.transportEnded(now), now);
        }
        break;
    }
    settleOutput(now);
}

void WebSocketDriver::writable(TimePoint now) {
    if (closed_) return;
    flushWanted_ = true;
    settleOutput(now);
}

void WebSocketDriver::timer(TimePoint now) {
    if (closed_) return;
    if (protocolDue_ && *protocolDue_ <= now) apply(protocol_.timerFired(now), now);
    settleOutput(now);
}

void WebSocketDriver::periodic(TimePoint now) {
    // Only while open: a closing connection says nothing more of its own.
    if (closed_ || !periodic_ || !protocol_.isOpen()) return;
    // Alone, as an event usually is: its shared frame goes straight to the transport.
    sendAlone(*periodic_->message, now);
    settleOutput(now);
}

void WebSocketDriver::shutDown(TimePoint now) {
    if (closed_) return;
    apply(protocol_.requestClose(CloseGoingAway, std::string(), now), now);
    settleOutput(now);
}

void WebSocketDriver::abandon() {
    if (!closed_) finish();
}

bool WebSocketDriver::schedule() {
    if (closed_ || loop_ == nullptr) return true;
    const std::optional<TimePoint> due = dueAt();
    const int64_t nowMs = dispatcher_now(loop_);
    if (!due) {
        dispatcher_cancel(loop_, &timer_);
    } else {
        // Rounded up, so that the timer does not fire just before what it waits for.
        const int64_t dueMs = toMs(due->time_since_epoch());
        if (!timer_armed(&timer_) || dueMs != timerAskedMs_) {
            timer_.slack_ms = static_cast<int32_t>(
                std::clamp<int64_t>((dueMs - nowMs) / kTimerSlackShare, 0, kTimerSlackMaxMs));
            timerAskedMs_ = dueMs;
            if (dispatcher_arm(loop_, &timer_, dueMs) != 0) return false;
        }
    }
    // Not before the opening: the machine takes no bytes until then, and what was read would be lost.
    if (opened_ && readPending() && !timer_armed(&pendingRead_) &&
        dispatcher_arm(loop_, &pendingRead_, nowMs) != 0)
        return false;
    return true;
}

std::optional<WebSocketDriver::TimePoint> WebSocketDriver::dueAt() const {
    if (closed_) return std::nullopt;
    return protocolDue_;
}

void WebSocketDriver::apply(WebSocketProtocol::Step&& step, TimePoint now) {
    using Type = WebSocketProtocol::Action::Type;
    for (WebSocketProtocol::Action& action : step.actions) {
        if (closed_) return;
        switch (action.type) {
            case Type::Open:
                if (!open(now)) return;
                break;
            case Type::Deliver:
                if (listener_) listener_->onMessage(action.text);
                break;
            case Type::Write:
            case Type::Close:
                flushWanted_ = true;
                break;
            case Type::Timer:
                protocolDue_ = action.at;
                break;
            case Type::CancelTimer:
                protocolDue_.reset();
                break;
            case Type::End:
                flush(now);
                finish();
                return;
        }
    }
}

bool WebSocketDriver::open(TimePoint now) {
    // A peer gone at once only errs: the listener never hears it open.
    if (!transport_->peerPresent() ||
        dispatcher_watch(loop_, transport_->descriptor(), DISPATCH_READ, onReady_, data_) != 0) {
        refuse();
        return false;
    }
    watched_ = true;
    opened_ = true;
    // Every period from the opening, filed again by the loop each time it fires.
    if (periodic_ && dispatcher_arm(loop_, &periodicTimer_,
                                    toMs(now.time_since_epoch()) + periodicTimer_.period_ms) != 0) {
        refuse();
        return false;
    }
    if (listener_) listener_->onOpen(request_);
    return !closed_;
}

bool WebSocketDriver::flush(TimePoint now) {
    flushWanted_ = false;
    for (;;) {
        const std::string_view out = protocol_.output();
        if (out.empty()) break;
        const ssize_t n = transport_->send(out.data(), out.size());
        if (n == STREAM_FAILED) return false;
        if (n == STREAM_WAIT) {
            // The rest waits for the socket to be writable, as every frame does.
            watchWrite(true);
            return true;
        }
        // Taking bytes moves only the machine's write-stall timer.
        for (const WebSocketProtocol::Action& action :
             protocol_.written(static_cast<size_t>(n), now).actions) {
            if (action.type == WebSocketProtocol::Action::Type::Timer) protocolDue_ = action.at;
            if (action.type == WebSocketProtocol::Action::Type::CancelTimer) protocolDue_.reset();
        }
    }
    watchWrite(false);
    return true;
}

void WebSocketDriver::settleOutput(TimePoint now) {
    if (closed_ || !flushWanted_) return;
    if (!flush(now)) broken(now);
}

void WebSocketDriver::watchWrite(bool on) {
    if (!watched_ || watchingWrite_ == on) return;
    watchingWrite_ = on;
    dispatcher_watch(loop_, transport_->descriptor(), on ? DISPATCH_READ | DISPATCH_WRITE : DISPATCH_READ,
                     onReady_, data_);
}

void WebSocketDriver::leaveLoop() {
    if (watched_) dispatcher_unwatch(loop_, transport_->descriptor());
    watched_ = false;
    if (loop_ != nullptr) {
        dispatcher_cancel(loop_, &timer_);
        dispatcher_cancel(loop_, &pendingRead_);
        dispatcher_cancel(loop_, &periodicTimer_);
    }
}

void WebSocketDriver::finish() {
    closed_ = true;
    leaveLoop();
    transport_->close();
    std::shared_ptr<WebSocketListener> listener;
    listener.swap(listener_);
    // Ended before it opened (the server stopping within the first pause): as a peer gone at once.
    if (!listener) return;
    if (opened_) {
        listener->onClose();
    } else {
        listener->onError();
    }
}
