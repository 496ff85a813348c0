// One browser connection upgraded to a web socket (draft 76 / 75 and RFC 6455), the system's only sender.
// The front creates one (a request carrier that can serve its connection) for a web socket request;
// WebSocketManager binds a listener and calls run, which answers the handshake on the engine worker and
// hands the connection, plain or TLS, to a web socket loop (SocketLoop), whose driver serves it from then
// on; the worker goes back to the pool. A connection whose listener takes events joins its loop before the
// handshake goes out, so that it gets every event published once its peer may know it is open. send and
// stop come from other threads: the queue is guarded by its own lock, and a send wakes the loop that
// serves the connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "request/RequestCarrier.h"
#include "websocket/OutgoingMessage.h"
#include "websocket/WebSocketDriver.h"
#include "websocket/WebSocketProtocol.h"

struct client_connection;
class WebSocketListener;
class SocketLoop;

class Socket : public RequestCarrier, public QueuedWork, public std::enable_shared_from_this<Socket> {
  public:
    // The most bytes one connection may have waiting to go out (the protocol machine's bound).
    static constexpr size_t kMaxBacklogBytes = WebSocketProtocol::kMaxOutgoing;

    // timeout: inactivity time-out in seconds (0: none). coding: the response coding of the request (1: XML
    // converted to JSON before framing).
    Socket(int32_t timeout, client_connection* connection, int32_t coding);
    ~Socket() override;
    // Answers the handshake on path and hands the connection to a web socket loop, which serves it from
    // then on. Never throws.
    void run(const std::string& path) override;
    // Queues text; does not wait for the network.
    void send(const std::string& text) override;
    // Queues a message shared with other connections; framed once per kind and coding for all of them.
    void sendShared(OutgoingMessagePtr message) override;
    // Makes the connection end promptly.
    void stop() override;
    // From its opening on, the connection sends text every period by itself.
    void sendEvery(const std::string& text, std::chrono::steady_clock::duration period) override;
    bool servesWebSocket() const override { return true; }

    // While on, an upgrade whose Origin is present and is not this server's own origin (http://127.0.0.1
    // with ownPort, the port the request arrived on) is answered 403. The front sets it from the
    // Referer-check setting; it defaults to on, with no own port, so that every Origin is refused.
    void setOriginCheck(bool on, uint16_t ownPort);
    void setListener(std::shared_ptr<WebSocketListener> listener) override;
    int32_t getCoding() const { return coding_; }

  private:
    friend class SocketLoop;

    void takeQueued(std::vector<OutgoingMessagePtr>& into, bool& stop) override;
    // Ends a connection that never reached a loop: the listener hears onError.
    void failBeforeLoop();
    // Counts and logs (at the refusals' rate) an upgrade refused for its Origin.
    void logForeignOrigin();
    void writeHandshake(const std::string& head, const std::string& body);
    // The loop's driver of the connection, once run handed it over.
    WebSocketDriver& driver() { return *driver_; }

    std::mutex queueLock_;
    std::vector<OutgoingMessagePtr> outgoing_;
    bool stopRequested_ = false;
    // Set under the queue lock while a loop serves the connection: sends then post its task there.
    SocketLoop* owner_ = nullptr;

    std::shared_ptr<WebSocketListener> listener_;
    const int32_t timeout_;
    const int32_t coding_;
    client_connection* const connection_;
    bool originCheck_ = true;
    uint16_t ownPort_ = 0;
    std::optional<PeriodicMessage> periodic_;

    std::unique_ptr<WebSocketDriver> driver_;
    // Whether the listener takes the events posted to every loop; set before the connection joins one.
    bool takesEvents_ = false;
    // The loop's, while it holds the connection: its turn (the start, queued work), posted at most once
    // at a time, the loop, how far the connection has come there, and its release.
    loop_task turn_{};
    SocketLoop* servedBy_ = nullptr;
    bool started_ = false;
    bool retired_ = false;
    loop_task released_{};
};

using SocketPtr = std::shared_ptr<Socket>;
