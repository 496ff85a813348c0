// One browser connection upgraded to a web socket (draft 76 / 75 and RFC 6455), the system's only sender.
// The front creates one per request and fills it with the raw request and headers; WebSocketManager binds
// a listener and calls run, which serves the connection on that engine worker until it ends. send and stop
// are called from listener and bus threads: the outgoing queue is guarded by its own lock, and a send
// wakes the run loop so that a queued message leaves without waiting out the idle pause.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "websocket/FrameCodec.h"
#include "websocket/MessageSender.h"

struct client_connection;
class WebSocketListener;

class Socket : public MessageSender {
  public:
    // timeout: inactivity time-out in seconds (0: none). The coding (1: XML converted to JSON before framing)
    // is the connection's response coding, or 1 without a connection.
    Socket(int32_t timeout, client_connection* connection);

    // Frames one message for the connection's protocol and writes it at once; the byte count written
    // (0 or less: the write failed).
    virtual int32_t writeFrame(const std::string& text);
    ~Socket() override;
    // Answers the handshake on path and serves the connection until it ends. Never throws.
    void run(const std::string& path) override;
    // Queues text for the run loop; does not wait for the network.
    void send(const std::string& text) override;
    // Makes the run loop end the connection in its next pass.
    void stop() override;
    bool servesWebSocket() const override { return true; }

    // Filled by the front before routing. raw holds dataLength bytes (zero bytes included).
    void setRequest(const char* raw, int32_t headLength, int32_t dataLength);
    void setRequest(std::string raw, int32_t headLength, int32_t dataLength);
    // A name already present keeps its first value; names compare exactly.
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
    enum class Protocol { Draft, Rfc6455 };
    enum class PassResult { Continue, End };

    std::string takeMessage();
    void waitForWork();
    PassResult readDraftByte(bool& gotByte);
    PassResult readRfc6455Frame(bool& gotByte);
    int fillReadBuffer();
    void skipBytesTheHandshakeUsed();
    int32_t writeBytes(const std::string& bytes);
    void writeHandshake(const std::string& head, const std::string& body);
    void sendCloseAndDrain(uint16_t code);
    void closeConnection();
    bool messengerRunning() const;

    std::mutex queueLock_;
    std::condition_variable queueChanged_;
    std::deque<std::string> outgoing_;
    std::shared_ptr<WebSocketListener> listener_;
    int64_t deadline_ = 0;
    const int32_t timeout_;
    int32_t coding_;
    std::string rawRequest_;
    int32_t headLength_ = 0;
    int32_t dataLength_ = 0;
    std::map<std::string, std::string> headers_;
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
};

using SocketPtr = std::shared_ptr<Socket>;
