// The web socket request: the handshake on the engine worker that received it, then the hand-off of the
// connection to a web socket loop, whose driver serves it (plain or TLS alike) as its bytes come and as
// messages are queued, with no wake-up while idle. send and stop come from other threads; they go
// through the queue lock and wake the loop.
#include "websocket/Socket.h"

#include <exception>
#include <stdexcept>

#include "engine/engine.h"
#include "engine/request_parse.h"
#include "websocket/Handshake.h"
#include "websocket/ReplyWriter.h"
#include "websocket/SocketLoop.h"
#include "websocket/TrafficCounters.h"
#include "websocket/WebSocketListener.h"
#include "websocket/WebSocketMessenger.h"

namespace {

bool opensWebSocket(HandshakeReply::Kind kind) {
    return kind == HandshakeReply::Kind::Rfc6455 || kind == HandshakeReply::Kind::Draft76 ||
           kind == HandshakeReply::Kind::Draft75;
}

}  // namespace

Socket::Socket(int32_t timeout, client_connection* connection)
    : timeout_(timeout), coding_(connection ? conn_resp_coding(connection) : 1), connection_(connection) {}

Socket::~Socket() = default;

void Socket::setOriginCheck(bool on, uint16_t ownPort) {
    originCheck_ = on;
    ownPort_ = ownPort;
}

void Socket::setListener(std::shared_ptr<WebSocketListener> listener) {
    listener_ = std::move(listener);
}

void Socket::sendEvery(const std::string& text, std::chrono::steady_clock::duration period) {
    periodic_ = PeriodicMessage{std::make_shared<const OutgoingMessage>(text), period};
}

void Socket::send(const std::string& text) {
    sendShared(std::make_shared<const OutgoingMessage>(text));
}

void Socket::sendShared(OutgoingMessagePtr message) {
    if (!message) return;
    std::lock_guard<std::mutex> guard(queueLock_);
    outgoing_.push_back(std::move(message));
    // Under the lock: the loop lets the connection go only after taking the owner away under it.
    if (owner_ != nullptr) owner_->post(*this);
}

void Socket::stop() {
    std::lock_guard<std::mutex> guard(queueLock_);
    stopRequested_ = true;
    // Under the lock: the loop lets the connection go only after taking the owner away under it.
    if (owner_ != nullptr) owner_->post(*this);
}

void Socket::takeQueued(std::vector<OutgoingMessagePtr>& into, bool& stop) {
    into.clear();
    std::lock_guard<std::mutex> guard(queueLock_);
    // The two vectors trade places, so that neither side allocates once both have room.
    into.swap(outgoing_);
    stop = stopRequested_;
}

void Socket::writeHandshake(const std::string& head, const std::string& body) {
    writeReplyPieces(connection_, head);
    if (!body.empty()) conn_write(connection_, body.data(), body.size());
}

void Socket::failBeforeLoop() {
    try {
        if (listener_) listener_->onError();
    } catch (const std::exception&) {
        // The connection is over either way; the engine closes it after the handler returns.
    }
    listener_.reset();
}

void Socket::logForeignOrigin() {
    TrafficCounters::count(TrafficCounters::getInstance().refusedOrigin);
    std::string origins;
    const request_details* upgrade = conn_request(connection_);
    const char* value;
    for (int i = 0; upgrade != nullptr && (value = find_request_header_at(upgrade, "Origin", i)) != nullptr;
         ++i)
        origins += (origins.empty() ? "" : ", ") + std::string(value);
    // The one line of this connection: the refusal ends it.
    const std::string line =
        "Refusing a web socket upgrade of a foreign origin: Origin [" + origins.substr(0, 400) + "]";
    conn_log_limited(connection_, LIMITED_FOREIGN_ORIGIN, line.c_str());
}

void Socket::run(const std::string& path) {
    {
        std::lock_guard<std::mutex> guard(queueLock_);
        stopRequested_ = false;
    }
    try {
        if (connection_ == nullptr) throw std::runtime_error("web socket without a connection");

        // The upgrade as the engine parsed it: the handler that routed it here is still running.
        const request_details* upgrade = conn_request(connection_);
        if (upgrade == nullptr) throw std::runtime_error("web socket without a request");
        HandshakeReply reply = buildHandshakeReply(*upgrade, path, originCheck_, ownPort_);
        // A web socket holds its descriptor for as long as it lasts: the last ones are left to pages.
        if (opensWebSocket(reply.kind) && conn_descriptors_in_reserve(connection_) != 0) {
            reply = unavailableReply();
        }
        WebSocketDriver::Setup setup;
        switch (reply.kind) {
            case HandshakeReply::Kind::Refused:
                throw std::runtime_error("web socket handshake refused");
            case HandshakeReply::Kind::Forbidden:
                logForeignOrigin();
                [[fallthrough]];
            case HandshakeReply::Kind::BadRequest:
            case HandshakeReply::Kind::VersionRequired:
            case HandshakeReply::Kind::Unavailable:
                // An HTTP refusal, not a connection: nothing opens, the engine closes the socket.
                writeHandshake(reply.head, std::string());
                failBeforeLoop();
                return;
            case HandshakeReply::Kind::Rfc6455:
                setup.kind = WebSocketProtocol::Kind::Rfc6455;
                break;
            case HandshakeReply::Kind::Draft76:
                setup.kind = WebSocketProtocol::Kind::Draft76;
                break;
            case HandshakeReply::Kind::Draft75:
                setup.kind = WebSocketProtocol::Kind::Draft75;
                break;
        }
        writeHandshake(reply.head, reply.body);
        // An upgrade is served once its handshake went out; the refusals above are counted as such.
        TrafficCounters::count(TrafficCounters::getInstance().requestsServed);

        std::unique_ptr<WebSocketTransport> transport = takeTransport(connection_);
        if (!transport) throw std::runtime_error("web socket connection already closed");
        setup.idleTimeoutSeconds = timeout_;
        setup.toJson = coding_ == 1;
        setup.bytesAfterHead = bytesAfterHead();
        setup.request = getRawRequest();
        setup.periodic = periodic_;
        driver_ = std::make_unique<WebSocketDriver>(std::move(transport), std::move(listener_), *this,
                                                    std::move(setup));
        // The server is stopping (or the loop cannot run): the connection ends before it opens.
        if (WebSocketMessenger::getInstance().isRunning() == 0 ||
            !SocketLoop::pick().adopt(shared_from_this()))
            driver_->refuse();
    } catch (const std::exception&) {
        failBeforeLoop();
    }
}
