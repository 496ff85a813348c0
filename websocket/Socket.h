// One browser connection upgraded to a web socket (draft 76 / 75 and RFC 6455), the system's only sender.
// The front creates one per request and fills it with the raw request and headers; WebSocketManager binds
// a listener and calls run, which answers the handshake on the engine worker and then hands the
// connection to the web socket loop (SocketLoop), so the worker goes back to the pool; a TLS connection
// stays on its worker, served in passes. send and stop come from listener and bus threads: the outgoing
// queue is guarded by its own lock, and a send wakes whoever serves the connection.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/event_loop.h"
#include "websocket/FrameCodec.h"
#include "websocket/MessageSender.h"

struct client_connection;
class WebSocketListener;
class SocketLoop;

class Socket : public MessageSender, public std::enable_shared_from_this<Socket> {
  public:
    using Clock = std::chrono::steady_clock;

    // The most bytes one connection may have waiting to go out: queued messages, framed bytes the
    // socket has not taken (a frame cut short included) and an unsent pong. A peer that lets more pile
    // up is not reading; it would otherwise make the agent hold every event for it. Past it the
    // connection ends, with close 1008 for an RFC 6455 peer while that can still be written.
    static constexpr size_t kMaxBacklogBytes = size_t{1} << 20;

    // timeout: inactivity time-out in seconds (0: none). The coding (1: XML converted to JSON before framing)
    // is the connection's response coding, or 1 without a connection.
    Socket(int32_t timeout, client_connection* connection);

    // Frames one message for the connection's protocol and writes it at once; the byte count written
    // (0 or less: the write failed). Only the thread serving the connection may call it.
    virtual int32_t writeFrame(const std::string& text);
    ~Socket() override;
    // Answers the handshake on path and serves the connection until it ends, or hands it to the web
    // socket loop, which serves it from then on. Never throws.
    void run(const std::string& path) override;
    // Queues text; does not wait for the network.
    void send(const std::string& text) override;
    // Makes the connection end promptly.
    void stop() override;
    bool servesWebSocket() const override { return true; }

    // Filled by the front before routing. raw holds dataLength bytes (zero bytes included).
    void setRequest(const char* raw, int32_t headLength, int32_t dataLength);
    void setRequest(std::string raw, int32_t headLength, int32_t dataLength);
    // A name already present keeps its first value; names compare exactly. Origin headers are counted in
    // any letter case, as a request with more than one of them is refused.
    void addHeader(const std::string& name, const std::string& value);
    // While on, an upgrade whose Origin is present and is not this server's own origin (a loopback host
    // with ownPort, the port the request arrived on) is answered 403. The front sets it from the
    // Referer-check setting; it defaults to on, with no own port, so that every Origin is refused.
    void setOriginCheck(bool on, uint16_t ownPort);
    void setListener(std::shared_ptr<WebSocketListener> listener) override;

    // The bytes received for the request (request line, headers, blank line and what followed).
    const std::string& getRawRequest() const override { return rawRequest_; }
    int32_t getHeadLength() const { return headLength_; }
    int32_t getDataLength() const { return dataLength_; }
    const std::map<std::string, std::string>& getHeaders() const { return headers_; }
    int32_t getCoding() const { return coding_; }

  private:
    friend class SocketLoop;
    enum class Protocol { Draft, Rfc6455 };
    enum class PassResult { Continue, End };
    // Where a connection served by the loop stands.
    enum class Stage { Opening, Open, Closing, Closed };

    std::string takeMessage();
    // Under the queue lock: would `more` bytes take the connection past kMaxBacklogBytes.
    bool backlogFullLocked(size_t more) const;
    std::deque<std::string> takeAllMessages();
    std::string frameFor(const std::string& text) const;
    void waitForWork();
    bool messengerRunning() const;
    void writeHandshake(const std::string& head, const std::string& body);

    // Served on the worker, in passes (TLS connections).
    void serveOnWorker();
    PassResult readDraftByte(bool& gotByte);
    PassResult readRfc6455Frame(bool& gotByte);
    int fillReadBuffer();
    void skipBytesTheHandshakeUsed();
    int32_t writeBytes(const std::string& bytes);
    void sendCloseAndDrain(uint16_t code);
    void closeConnection();

    // Served by the loop: called on the loop's thread only.
    void loopStart(event_loop* loop, Clock::time_point now);
    void loopOpen(Clock::time_point now);
    void loopReadable(Clock::time_point now, char* buffer, size_t size);
    void loopWritable(Clock::time_point now);
    // Writes what was queued, or ends the connection when stop was asked.
    void loopWork(Clock::time_point now);
    void loopTimer(Clock::time_point now);
    // Ends the connection: with a close frame and a short drain when closeCode is not 0 (RFC 6455).
    void loopEnd(Clock::time_point now, uint16_t closeCode);
    // Closes the socket and tells the listener (onClose, or onError when it never opened).
    void loopFinish();
    // Closes the socket after an error: onError only.
    void loopFail();
    PassResult loopConsume(const char* data, size_t length, Clock::time_point now);
    void loopQueueFrame(std::string frame, Clock::time_point now);
    // The answer to the latest ping: it replaces a pong that has not started to leave.
    void loopQueuePong(std::string pong, Clock::time_point now);
    // false when the connection failed; bytes the socket does not take now wait for it to be writable.
    bool loopFlush(Clock::time_point now);
    // Ends a connection whose backlog passed kMaxBacklogBytes: what waits is dropped, but for the rest of
    // a frame already on its way (the close frame must follow whole frames).
    void loopOverflow(Clock::time_point now);
    void noteBacklog() { loopBacklog_.store(unsentBytes_, std::memory_order_relaxed); }
    void refreshIdle(Clock::time_point now);
    // When loopTimer has something to do next; none while nothing is timed.
    std::optional<Clock::time_point> loopDueAt() const;
    bool loopClosed() const { return stage_ == Stage::Closed; }

    std::mutex queueLock_;
    std::condition_variable queueChanged_;
    std::deque<std::string> outgoing_;
    size_t queuedBytes_ = 0;  // the bytes of outgoing_, under the queue lock
    // Set once the backlog passed its bound: later sends are dropped and the connection ends.
    std::atomic<bool> overflowed_{false};
    // The loop's unsent bytes as send sees them: written by the loop's thread, read under the queue lock.
    std::atomic<size_t> loopBacklog_{0};
    std::shared_ptr<WebSocketListener> listener_;
    int64_t deadline_ = 0;
    const int32_t timeout_;
    int32_t coding_;
    std::string rawRequest_;
    int32_t headLength_ = 0;
    int32_t dataLength_ = 0;
    std::map<std::string, std::string> headers_;
    size_t originHeaders_ = 0;
    client_connection* const connection_;
    std::atomic<int32_t> stopRequested_{0};

    bool originCheck_ = true;
    uint16_t ownPort_ = 0;
    bool lastWriteWhole_ = true;
    Protocol protocol_ = Protocol::Draft;
    std::string incomingText_;
    Rfc6455FrameReader frameReader_;
    // Client bytes read but not yet fed to the frame reader: [readStart_, readEnd_) of readBuffer_.
    std::vector<char> readBuffer_;
    size_t readStart_ = 0;
    size_t readEnd_ = 0;

    // Set under the queue lock once a loop serves the connection: sends then wake that loop.
    SocketLoop* owner_ = nullptr;
    // The loop's state of the connection, touched by the loop's thread only (fd_ also by run before).
    event_loop* loop_ = nullptr;
    int fd_ = -1;
    Stage stage_ = Stage::Opening;
    std::string pendingInput_;  // client bytes that came with the upgrade request
    // Frames waiting to leave, oldest first; outSent_ bytes of the first have left. A pong waits apart
    // and goes out at the next frame boundary.
    std::deque<std::string> outFrames_;
    size_t outSent_ = 0;
    std::string pongFrame_;
    size_t unsentBytes_ = 0;  // of outFrames_ (less outSent_) and pongFrame_
    Clock::time_point openAt_{};
    Clock::time_point lastProgress_{};
    Clock::time_point closingUntil_{};
    Clock::time_point lastByte_{};
    Clock::time_point idleUntil_{};
    bool watchingWrite_ = false;
    // Set under the loop's lock while the connection waits in the loop's list of work.
    bool workPosted_ = false;
};

using SocketPtr = std::shared_ptr<Socket>;
