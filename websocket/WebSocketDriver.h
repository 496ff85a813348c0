// Runs one web socket connection's protocol machine (WebSocketProtocol) over its transport on the thread
// of the web socket loop that serves it: feeds the machine what the transport received, what the server
// queued and the time, and carries out the actions the machine returns (tell the listener, write what
// waits, arm the timer, end). Besides the machine's one timer it keeps the connection's periodic message
// (the control event) on a periodic timer of the loop. Every call but the constructor runs on the loop's
// thread, with the time of the loop's pass.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/dispatcher.h"
#include "websocket/OutgoingMessage.h"
#include "websocket/Transport.h"
#include "websocket/WebSocketProtocol.h"

class WebSocketListener;

// What the server hands a connection from other threads: its queued messages and a request to stop.
class QueuedWork {
  public:
    virtual ~QueuedWork() = default;
    // Everything queued since the last call, oldest first, in place of what `into` held (so that its
    // room is used again); stop is set once a stop was asked.
    virtual void takeQueued(std::vector<OutgoingMessagePtr>& into, bool& stop) = 0;
};

// A message the connection sends by itself every period from its opening on.
struct PeriodicMessage {
    OutgoingMessagePtr message;
    std::chrono::steady_clock::duration period{};
};

class WebSocketDriver {
  public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;

    struct Setup {
        WebSocketProtocol::Kind kind = WebSocketProtocol::Kind::Rfc6455;
        int32_t idleTimeoutSeconds = 0;
        bool toJson = true;          // messages are XML converted to JSON before framing
        std::string bytesAfterHead;  // what the client sent with its request beyond the head
        std::string request;         // the raw request, for the listener's onOpen
        std::optional<PeriodicMessage> periodic;
    };

    WebSocketDriver(std::unique_ptr<WebSocketTransport> transport,
                    std::shared_ptr<WebSocketListener> listener, QueuedWork& queued, Setup setup);
    ~WebSocketDriver();
    WebSocketDriver(const WebSocketDriver&) = delete;
    WebSocketDriver& operator=(const WebSocketDriver&) = delete;

    // Where the connection is served: the loop's dispatcher, and what it calls for the connection's
    // descriptor, its timer, a read of bytes its transport still holds and its periodic message, with data.
    struct LoopSeat {
        dispatcher* loop;
        dispatch_io_handler ready;
        dispatch_callback timer;
        dispatch_callback pendingRead;
        dispatch_callback periodic;
        void* data;
    };

    // The loop begins to serve the connection.
    void start(const LoopSeat& seat, TimePoint now);
    // Ends the connection after a failure (never served, a peer gone at once, a listener call that
    // threw): closed, and the listener hears onError only.
    void refuse();
    // Queued messages or a stop request wait.
    void work(TimePoint now);
    // An event the loop writes to each of its connections that take events, straight from its shared frame.
    void deliver(const OutgoingMessage& message, TimePoint now);
    void readable(TimePoint now, char* buffer, size_t size);
    void writable(TimePoint now);
    // The machine's timer is due.
    void timer(TimePoint now);
    // The periodic message is due (its timer is the loop's, armed at the opening for every period).
    void periodic(TimePoint now);
    // The server is stopping: the closing handshake (RFC 6455) or the end (drafts).
    void shutDown(TimePoint now);
    // Ends the connection at once (a halt out of time): the listener hears onClose (onError before open).
    void abandon();

    // When the machine's timer is due.
    std::optional<TimePoint> dueAt() const;
    // After each call of the loop: arms the connection's timer for dueAt, and a read at once while the
    // transport holds received bytes. false when a timer could not be armed.
    bool schedule();
    // Received bytes wait in the transport that readiness will not report.
    bool readPending() const { return !closed_ && transport_ && transport_->pending(); }
    bool closed() const { return closed_; }

  private:
    void apply(WebSocketProtocol::Step&& step, TimePoint now);
    bool open(TimePoint now);
    void send(const OutgoingMessage& message, TimePoint now);
    // A message taken alone: its shared frame goes to the transport as it is when nothing waits before it.
    void sendAlone(const OutgoingMessage& message, TimePoint now);
    // The transport broke while writing: nothing more can be said to the peer.
    void broken(TimePoint now);
    // Writes what waits as far as the transport takes it; false when the connection broke.
    bool flush(TimePoint now);
    // Flushes after a call that queued output; a broken connection ends here.
    void settleOutput(TimePoint now);
    void watchWrite(bool on);
    // Off the loop: no handler call and no timer for the connection from now on.
    void leaveLoop();
    void finish();
    void takeWork(TimePoint now);

    std::unique_ptr<WebSocketTransport> transport_;
    std::shared_ptr<WebSocketListener> listener_;
    QueuedWork& queued_;
    // Taken messages, kept so that each take reuses its room.
    std::vector<OutgoingMessagePtr> taken_;
    const WebSocketProtocol::Kind kind_;
    WebSocketProtocol protocol_;
    const bool toJson_;
    std::string bytesAfterHead_;
    const std::string request_;
    const std::optional<PeriodicMessage> periodic_;

    dispatcher* loop_ = nullptr;
    dispatch_io_handler onReady_ = nullptr;
    void* data_ = nullptr;
    loop_timer timer_{};
    int64_t timerAskedMs_ = 0;  // the time timer_ was last armed for
    loop_timer pendingRead_{};
    loop_timer periodicTimer_{};
    bool watched_ = false;
    bool watchingWrite_ = false;
    bool opened_ = false;
    bool closed_ = false;
    bool flushWanted_ = false;
    std::optional<TimePoint> protocolDue_;
};
