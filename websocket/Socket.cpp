// The web socket connection: handshake, then one pass at a time on the engine worker that received the
// request: at most one incoming byte (drafts) or frame (RFC 6455, read in whole chunks, the rest kept for
// the next pass) and one outgoing message per pass; the peer's end of stream ends the connection at once.
// Only run's thread touches the engine connection. send and stop come from other threads; they go
// through the queue lock and wake the idle wait, which otherwise lasts at most 10 ms.
#include "websocket/Socket.h"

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

int64_t nowSeconds() {
    return static_cast<int64_t>(std::time(nullptr));
}

}  // namespace

Socket::Socket(int32_t timeout, client_connection* connection)
    : timeout_(timeout), coding_(connection ? conn_resp_coding(connection) : 1), connection_(connection) {}

Socket::~Socket() = default;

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
    headers_.emplace(name, value);
}

void Socket::setOriginCheck(bool on, uint16_t ownPort) {
    originCheck_ = on;
    ownPort_ = ownPort;
}

void Socket::setListener(std::shared_ptr<WebSocketListener> listener) {
    listener_ = std::move(listener);
}

void Socket::send(const std::string& text) {
    {
        std::lock_guard<std::mutex> guard(queueLock_);
        outgoing_.push_back(text);
    }
    queueChanged_.notify_one();
}

void Socket::stop() {
    {
        std::lock_guard<std::mutex> guard(queueLock_);
        stopRequested_ = 1;
    }
    queueChanged_.notify_one();
}

std::string Socket::takeMessage() {
    std::lock_guard<std::mutex> guard(queueLock_);
    if (outgoing_.empty()) return std::string();
    std::string message = std::move(outgoing_.front());
    outgoing_.pop_front();
    return message;
}

void Socket::waitForWork() {
    std::unique_lock<std::mutex> guard(queueLock_);
    queueChanged_.wait_for(guard, kPassPause, [this] { return !outgoing_.empty() || stopRequested_ != 0; });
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
            stopRequested_ != 0 || !messengerRunning()) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    lastWriteWhole_ = sent == bytes.size();
    return static_cast<int32_t>(sent);
}

int32_t Socket::writeFrame(const std::string& text) {
    const std::string body = coding_ == 1 ? Xml2Json().convert(text) : text;
    return writeBytes(protocol_ == Protocol::Rfc6455 ? encodeRfc6455Frame(OpText, body)
                                                     : encodeDraftFrame(body));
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

        const HandshakeReply reply = buildHandshakeReply(headers_, rawRequest_, headLength_, dataLength_,
                                                         path, originCheck_, ownPort_);
        switch (reply.kind) {
            case HandshakeReply::Kind::Refused:
                throw std::runtime_error("web socket handshake refused");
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
            if (!messengerRunning() || stopRequested_ == 1) {
                serverEnded = true;
                break;
            }
            // Bytes that keep arriving are taken without a pause; otherwise wait for a send, at most 10 ms.
            if (!gotByte) waitForWork();
        }

        if (serverEnded && protocol_ == Protocol::Rfc6455) sendCloseAndDrain(CloseGoingAway);
        closeConnection();
        if (listener_) listener_->onClose();
        listener_.reset();
    } catch (const std::exception&) {
        try {
            if (listener_) listener_->onError();
        } catch (const std::exception&) {
            // The connection is over either way; the engine closes it after the handler returns.
        }
        listener_.reset();
    }
}
