// The web socket connection: the handshake on the engine worker that received the request, then, for a
// plain connection, the web socket loop: the socket is taken from the engine and served on the loop's
// thread as its bytes come and as messages are queued (the loop* functions), with no wake-up while idle.
// A TLS connection stays on its worker, one pass at a time: at most one incoming byte (drafts) or frame
// (RFC 6455) and one outgoing message per pass. The peer's end of stream ends the connection at once.
// send and stop come from other threads; they go through the queue lock and wake whoever serves it.
#include "websocket/Socket.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <exception>
#include <stdexcept>
#include <thread>

#include "engine/connection_poll.h"
#include "engine/engine.h"
#include "json/Xml2Json.h"
#include "websocket/Handshake.h"
#include "websocket/ReplyWriter.h"
#include "websocket/SocketLoop.h"
#include "websocket/WebSocketListener.h"
#include "websocket/WebSocketMessenger.h"

namespace {

constexpr auto kPassPause = std::chrono::milliseconds(10);
// A frame is written whole or the connection ends: a peer that takes nothing for this long is gone.
constexpr auto kWriteStall = std::chrono::seconds(5);
// After a close frame of ours, incoming bytes are drained for at most this long so that closing the
// socket with unread data does not reset the connection and lose the close frame on the way.
constexpr auto kCloseDrain = std::chrono::milliseconds(500);
constexpr auto kCloseQuiet = std::chrono::milliseconds(50);
// Client bytes are read in pieces of this size: a frame of the largest size takes a few reads.
constexpr size_t kReadChunk = 64 * 1024;
// A connection just opened is looked at once more this much later: a peer gone at once only errs.
constexpr auto kOpenPause = std::chrono::milliseconds(10);
// Reads of one connection per readiness, so that one busy peer cannot hold up the others.
constexpr int kReadsPerWake = 16;

int64_t nowSeconds() {
    return static_cast<int64_t>(std::time(nullptr));
}

}  // namespace

Socket::Socket(int32_t timeout, client_connection* connection)
    : timeout_(timeout), coding_(connection ? conn_resp_coding(connection) : 1), connection_(connection) {}

Socket::~Socket() {
    if (fd_ >= 0) ::close(fd_);
}

void Socket::setRequest(const char* raw, int32_t headLength, int32_t dataLength) {
    setRequest(raw && dataLength > 0 ? std::string(raw, static_cast<size_t>(dataLength)) : std::string(),
               headLength, dataLength);
}

void Socket::setRequest(std::string raw, int32_t headLength, int32_t dataLength) {
    rawRequest_ = std::move(raw);
    headLength_ = headLength;
    dataLength_ = dataLength;
}

void Socket::addHeader(const std::string& name, const std::string& value) {
    if (strcasecmp(name.c_str(), "Origin") == 0) ++originHeaders_;
    headers_.emplace(name, value);
}

void Socket::setOriginCheck(bool on, uint16_t ownPort) {
    originCheck_ = on;
    ownPort_ = ownPort;
}

void Socket::setListener(std::shared_ptr<WebSocketListener> listener) {
    listener_ = std::move(listener);
}

bool Socket::backlogFullLocked(size_t more) const {
    return queuedBytes_ + loopBacklog_.load(std::memory_order_relaxed) + more > kMaxBacklogBytes;
}

void Socket::send(const std::string& text) {
    SocketLoop* owner;
    {
        std::lock_guard<std::mutex> guard(queueLock_);
        if (overflowed_) return;
        if (backlogFullLocked(text.size())) {
            // Nothing more is kept for a peer that does not read: whoever serves it ends it.
            overflowed_ = true;
            outgoing_.clear();
            queuedBytes_ = 0;
        } else {
            outgoing_.push_back(text);
            queuedBytes_ += text.size();
        }
        owner = owner_;
    }
    if (owner == nullptr) {
        queueChanged_.notify_one();
    } else if (SocketPtr self = weak_from_this().lock()) {
        owner->post(self);
    }
}

void Socket::stop() {
    SocketLoop* owner;
    {
        std::lock_guard<std::mutex> guard(queueLock_);
        stopRequested_ = 1;
        owner = owner_;
    }
    if (owner == nullptr) {
        queueChanged_.notify_one();
    } else if (SocketPtr self = weak_from_this().lock()) {
        owner->post(self);
    }
}

std::deque<std::string> Socket::takeAllMessages() {
    std::deque<std::string> all;
    std::lock_guard<std::mutex> guard(queueLock_);
    all.swap(outgoing_);
    queuedBytes_ = 0;
    return all;
}

std::string Socket::takeMessage() {
    std::lock_guard<std::mutex> guard(queueLock_);
    if (outgoing_.empty()) return std::string();
    std::string message = std::move(outgoing_.front());
    outgoing_.pop_front();
    queuedBytes_ -= message.size();
    return message;
}

void Socket::waitForWork() {
    std::unique_lock<std::mutex> guard(queueLock_);
    queueChanged_.wait_for(guard, kPassPause,
                           [this] { return !outgoing_.empty() || stopRequested_ != 0 || overflowed_; });
}

bool Socket::messengerRunning() const {
    return WebSocketMessenger::getInstance().isRunning() != 0;
}

int32_t Socket::writeBytes(const std::string& bytes) {
    if (connection_ == nullptr) return -1;
    // The socket is non-blocking once polled, so a send can take only part of a frame; the rest is
    // retried, since a frame cut short would garble every frame after it.
    size_t sent = 0;
    auto lastProgress = std::chrono::steady_clock::now();
    while (sent < bytes.size()) {
        const int n = conn_write(connection_, bytes.data() + sent, bytes.size() - sent);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            lastProgress = std::chrono::steady_clock::now();
            continue;
        }
        // A stop ends the wait too: the connection ends at once either way.
        if (!conn_is_alive(connection_) || std::chrono::steady_clock::now() - lastProgress > kWriteStall ||
            stopRequested_ != 0 || overflowed_ || !messengerRunning()) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    lastWriteWhole_ = sent == bytes.size();
    return static_cast<int32_t>(sent);
}

std::string Socket::frameFor(const std::string& text) const {
    // An event goes to every open socket: a loop framing it for each of its sockets converts it once.
    thread_local std::string lastXml;
    thread_local std::string lastJson;
    if (coding_ == 1 && (lastXml.size() != text.size() || lastXml != text)) {
        lastJson = Xml2Json().convert(text);
        lastXml = text;
    }
    const std::string& body = coding_ == 1 ? lastJson : text;
    return protocol_ == Protocol::Rfc6455 ? encodeRfc6455Frame(OpText, body) : encodeDraftFrame(body);
}

int32_t Socket::writeFrame(const std::string& text) {
    const std::string frame = frameFor(text);
    if (fd_ < 0) return writeBytes(frame);
    // Served by the loop: the frame goes after what is still waiting to leave.
    const auto now = Clock::now();
    const auto size = static_cast<int32_t>(frame.size());
    loopQueueFrame(std::move(frame), now);
    if (unsentBytes_ > kMaxBacklogBytes) {
        loopOverflow(now);
        return -1;
    }
    return loopFlush(now) ? size : -1;
}

Socket::PassResult Socket::readDraftByte(bool& gotByte) {
    char byte = 0;
    const int got = conn_poll_bytes(connection_, &byte, 1, 0);
    gotByte = got == 1;
    if (gotByte && byte != '\x00' && byte != '\xFF') {
        // The drafts have no close status to give: a text past the limit RFC 6455 clients get just ends it.
        if (incomingText_.size() >= Rfc6455FrameReader::kMaxPayload) return PassResult::End;
        incomingText_.push_back(byte);
    } else if (!incomingText_.empty()) {
        std::string text;
        text.swap(incomingText_);
        if (listener_) listener_->onMessage(text);
    }
    // The peer's end of stream: a pass without a byte like any other, and the last one.
    return got < 0 ? PassResult::End : PassResult::Continue;
}

int Socket::fillReadBuffer() {
    if (readBuffer_.empty()) readBuffer_.resize(kReadChunk);
    const int n = conn_poll_bytes(connection_, readBuffer_.data(), readBuffer_.size(), 0);
    readStart_ = 0;
    readEnd_ = n > 0 ? static_cast<size_t>(n) : 0;
    return n;
}

Socket::PassResult Socket::readRfc6455Frame(bool& gotByte) {
    // Bytes left over from the last pass count as arrived: they are handled without an idle pause.
    gotByte = readStart_ < readEnd_;
    bool frameEnded = false;
    while (!frameEnded) {
        if (readStart_ == readEnd_) {
            const int n = fillReadBuffer();
            if (n < 0) return PassResult::End;
            if (n == 0) break;
            gotByte = true;
        }
        const size_t used = frameReader_.feed(readBuffer_.data() + readStart_, readEnd_ - readStart_);
        readStart_ += used;
        frameEnded = frameReader_.frameEnded();
        if (used == 0 && !frameEnded) break;
    }
    // What follows the frame waits for the next pass.
    if (!frameEnded) return PassResult::Continue;
    if (readStart_ < readEnd_) gotByte = true;

    using Event = Rfc6455FrameReader::Event;
    switch (frameReader_.event()) {
        case Event::Text:
            if (listener_) listener_->onMessage(frameReader_.message());
            return PassResult::Continue;
        case Event::Ping:
            return writeBytes(encodeRfc6455Frame(OpPong, frameReader_.message())) > 0 && lastWriteWhole_
                       ? PassResult::Continue
                       : PassResult::End;
        case Event::Close: {
            // 1005 says the peer sent no code; it may not be sent back.
            const uint16_t code = frameReader_.closeCode();
            writeBytes(code == 1005 ? encodeRfc6455Frame(OpClose, std::string()) : encodeRfc6455Close(code));
            return PassResult::End;
        }
        case Event::Error:
            sendCloseAndDrain(frameReader_.closeCode());
            return PassResult::End;
        case Event::None:
        case Event::Binary:
        case Event::Pong:
            return PassResult::Continue;
    }
    return PassResult::Continue;
}

void Socket::sendCloseAndDrain(uint16_t code) {
    if (writeBytes(encodeRfc6455Close(code)) <= 0) return;
    // Until the peer's own close frame, its end of stream, a quiet spell or the overall limit, whichever
    // comes first.
    const auto until = std::chrono::steady_clock::now() + kCloseDrain;
    auto lastByte = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < until) {
        while (readStart_ < readEnd_) {
            const size_t used = frameReader_.feed(readBuffer_.data() + readStart_, readEnd_ - readStart_);
            // A reader that failed takes nothing more: the rest is only drained.
            readStart_ = used == 0 ? readEnd_ : readStart_ + used;
            if (used != 0 && frameReader_.event() == Rfc6455FrameReader::Event::Close) return;
        }
        const int n = fillReadBuffer();
        if (n < 0) return;
        if (n > 0) {
            lastByte = std::chrono::steady_clock::now();
            continue;
        }
        if (!conn_is_alive(connection_) || std::chrono::steady_clock::now() - lastByte > kCloseQuiet) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void Socket::skipBytesTheHandshakeUsed() {
    // Under the drafts what came with the head is key 3, which the handshake used, and nothing the loop
    // reads. The engine hands those bytes out first, without touching the socket, so they are dropped
    // here by count.
    int64_t left = int64_t{dataLength_} - headLength_;
    char scrap[512];
    while (left > 0) {
        const int n = conn_poll_bytes(connection_, scrap,
                                      static_cast<size_t>(std::min<int64_t>(left, sizeof scrap)), 0);
        if (n <= 0) break;
        left -= n;
    }
}

void Socket::closeConnection() {
    conn_close_socket(connection_);
}

void Socket::writeHandshake(const std::string& head, const std::string& body) {
    writeReplyPieces(connection_, head);
    if (!body.empty()) conn_write(connection_, body.data(), body.size());
}

void Socket::run(const std::string& path) {
    stopRequested_ = 0;
    try {
        if (connection_ == nullptr) throw std::runtime_error("web socket without a connection");

        UpgradeFacts facts;
        const request_details* upgrade = conn_request(connection_);
        facts.method =
            upgrade != nullptr && upgrade->request_method != nullptr ? upgrade->request_method : "";
        facts.originHeaders = originHeaders_;
        const HandshakeReply reply = buildHandshakeReply(headers_, rawRequest_, headLength_, dataLength_,
                                                         path, originCheck_, ownPort_, facts);
        switch (reply.kind) {
            case HandshakeReply::Kind::Refused:
                throw std::runtime_error("web socket handshake refused");
            case HandshakeReply::Kind::BadRequest:
            case HandshakeReply::Kind::Forbidden:
            case HandshakeReply::Kind::VersionRequired:
                // An HTTP refusal, not a connection: nothing opens, the engine closes the socket.
                writeHandshake(reply.head, std::string());
                if (listener_) listener_->onError();
                listener_.reset();
                return;
            case HandshakeReply::Kind::Rfc6455:
                protocol_ = Protocol::Rfc6455;
                break;
            case HandshakeReply::Kind::Draft76:
            case HandshakeReply::Kind::Draft75:
                protocol_ = Protocol::Draft;
                break;
        }
        writeHandshake(reply.head, reply.body);

        if (upgrade != nullptr && upgrade->is_tls != 0) {
            // The TLS stream may hold bytes that readiness does not show: it stays on this worker.
            serveOnWorker();
            return;
        }
        // Under the drafts what came with the head is key 3, which the handshake used; under RFC 6455 it
        // is the client's first frames.
        if (protocol_ == Protocol::Rfc6455 && dataLength_ > headLength_ && headLength_ >= 0) {
            const size_t from = static_cast<size_t>(headLength_);
            if (from < rawRequest_.size())
                pendingInput_ = rawRequest_.substr(from, static_cast<size_t>(dataLength_ - headLength_));
        }
        fd_ = conn_take_socket(connection_);
        if (fd_ < 0) throw std::runtime_error("web socket connection already closed");
        const int flags = fcntl(fd_, F_GETFL, 0);
        if (flags >= 0) fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
        SocketLoop& loop = SocketLoop::pick();
        {
            std::lock_guard<std::mutex> guard(queueLock_);
            owner_ = &loop;
        }
        if (!messengerRunning() || !loop.adopt(shared_from_this())) {
            // The server is stopping (or the loop cannot run): the connection ends before it opens.
            ::close(fd_);
            fd_ = -1;
            stage_ = Stage::Closed;
            if (listener_) listener_->onError();
            listener_.reset();
        }
    } catch (const std::exception&) {
        try {
            if (listener_) listener_->onError();
        } catch (const std::exception&) {
            // The connection is over either way; the engine closes it after the handler returns.
        }
        listener_.reset();
    }
}

void Socket::serveOnWorker() {
    if (protocol_ == Protocol::Draft) skipBytesTheHandshakeUsed();

    deadline_ = nowSeconds() + timeout_;
    std::this_thread::sleep_for(kPassPause);
    if (!conn_is_alive(connection_)) {
        if (listener_) listener_->onError();
        closeConnection();
        listener_.reset();
        return;
    }
    if (listener_) listener_->onOpen(rawRequest_);

    bool serverEnded = false;
    uint16_t closeCode = 0;
    for (;;) {
        if (!conn_is_alive(connection_)) break;

        bool gotByte = false;
        const PassResult read =
            protocol_ == Protocol::Rfc6455 ? readRfc6455Frame(gotByte) : readDraftByte(gotByte);
        if (read == PassResult::End) break;
        if (gotByte) deadline_ = nowSeconds() + timeout_;

        const std::string message = takeMessage();
        if (!message.empty()) {
            if (writeFrame(message) <= 0 || !lastWriteWhole_) break;
            deadline_ = nowSeconds() + timeout_;
        }

        if (timeout_ != 0 && nowSeconds() >= deadline_) {
            serverEnded = true;
            break;
        }
        if (overflowed_) {
            closeCode = ClosePolicyViolation;
            break;
        }
        if (!messengerRunning() || stopRequested_ == 1) {
            serverEnded = true;
            break;
        }
        // Bytes that keep arriving are taken without a pause; otherwise wait for a send, at most 10 ms.
        if (!gotByte) waitForWork();
    }

    if (serverEnded) closeCode = CloseGoingAway;
    if (closeCode != 0 && protocol_ == Protocol::Rfc6455) sendCloseAndDrain(closeCode);
    closeConnection();
    if (listener_) listener_->onClose();
    listener_.reset();
}

// ---- Served by the web socket loop (its thread only) ----

void Socket::loopStart(event_loop* loop, Clock::time_point now) {
    loop_ = loop;
    stage_ = Stage::Opening;
    openAt_ = now + kOpenPause;
}

void Socket::refreshIdle(Clock::time_point now) {
    if (timeout_ != 0) idleUntil_ = now + std::chrono::seconds(timeout_);
}

void Socket::loopOpen(Clock::time_point now) {
    // A zero-length send fails once the peer has reset the connection.
    if (::send(fd_, "", 0, MSG_NOSIGNAL) < 0) {
        loopFail();
        return;
    }
    if (event_loop_add(loop_, fd_, LOOP_READ, this) != 0) {
        loopFail();
        return;
    }
    stage_ = Stage::Open;
    refreshIdle(now);
    if (listener_) listener_->onOpen(rawRequest_);
    if (stage_ != Stage::Open) return;
    if (!pendingInput_.empty()) {
        std::string first;
        first.swap(pendingInput_);
        if (loopConsume(first.data(), first.size(), now) == PassResult::End) return;
    }
    loopWork(now);
}

void Socket::loopFail() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    stage_ = Stage::Closed;
    try {
        if (listener_) listener_->onError();
    } catch (const std::exception&) {
        // Nothing more to tell anyone.
    }
    listener_.reset();
}

void Socket::loopFinish() {
    if (stage_ == Stage::Closed) return;
    if (fd_ >= 0) {
        shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        fd_ = -1;
    }
    const bool opened = stage_ != Stage::Opening;
    stage_ = Stage::Closed;
    if (!opened) {
        // Ended before it opened (the server stopping within the first pause): as a peer gone at once.
        if (listener_) listener_->onError();
    } else if (listener_) {
        listener_->onClose();
    }
    listener_.reset();
}

void Socket::loopEnd(Clock::time_point now, uint16_t closeCode) {
    if (stage_ == Stage::Closed || stage_ == Stage::Closing) return;
    // An end asked for within the opening pause still opens first: the listener sees open, then close.
    if (stage_ == Stage::Opening) {
        loopOpen(now);
        if (stage_ != Stage::Open) return;
    }
    if (stage_ == Stage::Open && closeCode != 0 && protocol_ == Protocol::Rfc6455) {
        loopQueueFrame(encodeRfc6455Close(closeCode), now);
        if (loopFlush(now)) {
            // Incoming bytes are drained until the peer's close, its end, a quiet spell or the limit, so
            // that closing with unread data does not reset the connection and lose our close frame.
            stage_ = Stage::Closing;
            closingUntil_ = now + kCloseDrain;
            lastByte_ = now;
            return;
        }
    }
    loopFinish();
}

void Socket::loopQueueFrame(std::string frame, Clock::time_point now) {
    // Progress is timed from the moment something waits.
    if (unsentBytes_ == 0) lastProgress_ = now;
    unsentBytes_ += frame.size();
    outFrames_.push_back(std::move(frame));
    noteBacklog();
}

void Socket::loopQueuePong(std::string pong, Clock::time_point now) {
    // A pong that has not started to leave answers a ping the peer has since followed with another:
    // only the latest needs an answer, so a peer pinging faster than it reads cannot pile pongs up.
    if (unsentBytes_ == 0) lastProgress_ = now;
    unsentBytes_ = unsentBytes_ - pongFrame_.size() + pong.size();
    pongFrame_ = std::move(pong);
    noteBacklog();
}

void Socket::loopOverflow(Clock::time_point now) {
    while (outFrames_.size() > (outSent_ > 0 ? 1u : 0u)) {
        unsentBytes_ -= outFrames_.back().size();
        outFrames_.pop_back();
    }
    unsentBytes_ -= pongFrame_.size();
    pongFrame_.clear();
    noteBacklog();
    {
        std::lock_guard<std::mutex> guard(queueLock_);
        overflowed_ = true;
        outgoing_.clear();
        queuedBytes_ = 0;
    }
    loopEnd(now, ClosePolicyViolation);
}

bool Socket::loopFlush(Clock::time_point now) {
    // Frames that wait leave together, up to this many per call.
    constexpr size_t kFramesPerSend = 64;
    while (unsentBytes_ > 0) {
        // A pong goes out at the next frame boundary, ahead of the frames that wait.
        if (!pongFrame_.empty() && outSent_ == 0) {
            outFrames_.push_front(std::move(pongFrame_));
            pongFrame_.clear();
        }
        iovec pieces[kFramesPerSend];
        size_t count = 0;
        for (auto it = outFrames_.begin(); it != outFrames_.end() && count < kFramesPerSend; ++it, ++count) {
            const size_t skip = count == 0 ? outSent_ : 0;
            pieces[count].iov_base = const_cast<char*>(it->data() + skip);
            pieces[count].iov_len = it->size() - skip;
        }
        msghdr message{};
        message.msg_iov = pieces;
        message.msg_iovlen = count;
        ssize_t n = ::sendmsg(fd_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            lastProgress_ = now;
            auto left = static_cast<size_t>(n);
            while (left > 0) {
                const size_t rest = outFrames_.front().size() - outSent_;
                const size_t taken = std::min(rest, left);
                left -= taken;
                unsentBytes_ -= taken;
                if (taken == rest) {
                    outFrames_.pop_front();
                    outSent_ = 0;
                } else {
                    outSent_ += taken;
                }
            }
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        noteBacklog();
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!watchingWrite_) {
                watchingWrite_ = true;
                event_loop_change(loop_, fd_, LOOP_READ | LOOP_WRITE, this);
            }
            return true;
        }
        return false;
    }
    noteBacklog();
    if (watchingWrite_) {
        watchingWrite_ = false;
        event_loop_change(loop_, fd_, LOOP_READ, this);
    }
    return true;
}

void Socket::loopWork(Clock::time_point now) {
    if (stage_ != Stage::Open) {
        if (stage_ == Stage::Opening && stopRequested_ != 0) loopEnd(now, CloseGoingAway);
        return;
    }
    if (overflowed_) {
        loopOverflow(now);
        return;
    }
    if (stopRequested_ != 0) {
        loopEnd(now, CloseGoingAway);
        return;
    }
    bool queued = false;
    for (const std::string& message : takeAllMessages()) {
        // An empty message is skipped: no frame, and no refresh of the idle deadline.
        if (message.empty()) continue;
        loopQueueFrame(frameFor(message), now);
        queued = true;
    }
    if (!queued) return;
    if (unsentBytes_ > kMaxBacklogBytes) {
        loopOverflow(now);
        return;
    }
    refreshIdle(now);
    if (!loopFlush(now)) loopFinish();
}

void Socket::loopWritable(Clock::time_point now) {
    if (stage_ != Stage::Open && stage_ != Stage::Closing) return;
    if (!loopFlush(now)) loopFinish();
}

void Socket::loopReadable(Clock::time_point now, char* buffer, size_t size) {
    for (int i = 0; i < kReadsPerWake && (stage_ == Stage::Open || stage_ == Stage::Closing); ++i) {
        const ssize_t n = ::recv(fd_, buffer, size, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A pause in the bytes: under the drafts it ends the text read so far.
            if (stage_ == Stage::Open && protocol_ == Protocol::Draft && !incomingText_.empty()) {
                std::string text;
                text.swap(incomingText_);
                if (listener_) listener_->onMessage(text);
            }
            return;
        }
        if (n <= 0) {
            // The peer's end of stream, or a broken connection: nothing more can be said to it.
            loopFinish();
            return;
        }
        if (stage_ == Stage::Closing) {
            lastByte_ = now;
            size_t at = 0;
            while (at < static_cast<size_t>(n)) {
                const size_t used = frameReader_.feed(buffer + at, static_cast<size_t>(n) - at);
                if (used == 0) break;  // a reader that failed takes nothing more: the rest is drained
                at += used;
                if (frameReader_.event() == Rfc6455FrameReader::Event::Close) {
                    loopFinish();
                    return;
                }
            }
            continue;
        }
        refreshIdle(now);
        if (loopConsume(buffer, static_cast<size_t>(n), now) == PassResult::End) return;
    }
}

Socket::PassResult Socket::loopConsume(const char* data, size_t length, Clock::time_point now) {
    if (protocol_ == Protocol::Draft) {
        for (size_t i = 0; i < length; ++i) {
            const char byte = data[i];
            if (byte != '\x00' && byte != '\xFF') {
                if (incomingText_.size() >= Rfc6455FrameReader::kMaxPayload) {
                    loopFinish();
                    return PassResult::End;
                }
                incomingText_.push_back(byte);
            } else if (!incomingText_.empty()) {
                std::string text;
                text.swap(incomingText_);
                if (listener_) listener_->onMessage(text);
                if (stage_ != Stage::Open) return PassResult::End;
            }
        }
        return PassResult::Continue;
    }
    size_t at = 0;
    while (at < length && stage_ == Stage::Open) {
        const size_t used = frameReader_.feed(data + at, length - at);
        at += used;
        if (!frameReader_.frameEnded()) {
            if (used == 0) break;
            continue;
        }
        using Event = Rfc6455FrameReader::Event;
        switch (frameReader_.event()) {
            case Event::Text:
                if (listener_) listener_->onMessage(frameReader_.message());
                break;
            case Event::Ping:
                loopQueuePong(encodeRfc6455Frame(OpPong, frameReader_.message()), now);
                // While the socket is full the pong waits for it to be writable, as every frame does.
                if (!watchingWrite_ && !loopFlush(now)) {
                    loopFinish();
                    return PassResult::End;
                }
                break;
            case Event::Close: {
                // 1005 says the peer sent no code; it may not be sent back.
                const uint16_t code = frameReader_.closeCode();
                loopQueueFrame(
                    code == 1005 ? encodeRfc6455Frame(OpClose, std::string()) : encodeRfc6455Close(code),
                    now);
                loopFlush(now);
                loopFinish();
                return PassResult::End;
            }
            case Event::Error:
                loopEnd(now, frameReader_.closeCode());
                return PassResult::End;
            case Event::None:
            case Event::Binary:
            case Event::Pong:
                break;
        }
    }
    return stage_ == Stage::Open ? PassResult::Continue : PassResult::End;
}

void Socket::loopTimer(Clock::time_point now) {
    switch (stage_) {
        case Stage::Opening:
            if (now >= openAt_) loopOpen(now);
            return;
        case Stage::Open:
            if (unsentBytes_ > 0 && now - lastProgress_ >= kWriteStall) {
                // A frame is written whole or the connection ends: a peer that takes nothing is gone.
                loopFinish();
            } else if (timeout_ != 0 && now >= idleUntil_) {
                loopEnd(now, CloseGoingAway);
            }
            return;
        case Stage::Closing:
            if (now >= closingUntil_ || now - lastByte_ >= kCloseQuiet) loopFinish();
            return;
        case Stage::Closed:
            return;
    }
}

std::optional<Socket::Clock::time_point> Socket::loopDueAt() const {
    switch (stage_) {
        case Stage::Opening:
            return openAt_;
        case Stage::Open: {
            std::optional<Clock::time_point> due;
            if (unsentBytes_ > 0) due = lastProgress_ + kWriteStall;
            if (timeout_ != 0 && (!due || idleUntil_ < *due)) due = idleUntil_;
            return due;
        }
        case Stage::Closing:
            return std::min(closingUntil_, lastByte_ + kCloseQuiet);
        case Stage::Closed:
            return std::nullopt;
    }
    return std::nullopt;
}
