// Test helper: a raw TCP client on 127.0.0.1 that plays the browser end of HTTP exchanges and web
// sockets (bytes as they are, HTTP heads read byte by byte, RFC 6455 frames from the server), and the
// one-shot exchange most tests need. Every read is bounded by a time limit; an interrupted wait resumes.
// A client belongs to one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "tests/support/LoopbackSocket.h"

namespace testsupport {

using namespace std::chrono_literals;

class Client {
  public:
    // A connection to 127.0.0.1:port, from `source` (another loopback address) when given.
    explicit Client(int port, const char* source = nullptr);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // True once a read saw the end of the connection (orderly or reset).
    bool ended() const { return ended_; }

    bool send(const std::string& bytes);
    // Half-close: the server's next read sees the end.
    void shutdownWrite();
    // Up to `count` bytes, waiting at most `limit` for the first; empty at the end or on time-out.
    std::string readSome(size_t count, std::chrono::milliseconds limit = 3000ms);
    // Exactly `count` bytes, or what arrived before the limit or the end.
    std::string readExactly(size_t count, std::chrono::milliseconds limit = 3000ms);
    // Everything until the server closes or the limit passes.
    std::string readAll(std::chrono::milliseconds limit = 5000ms);
    // Up to and including the blank line ending an HTTP head, read one byte at a time so that nothing
    // after it is taken.
    std::string readHead(std::chrono::milliseconds limit = 3000ms);
    // One HTTP reply as a browser reads it: a reply the server keeps its connection after ("Connection:
    // keep-alive" with a Content-Length) ends with its body (with its head, for the reply to a HEAD:
    // bodyless); any other runs until the server closes or the limit passes.
    std::string readReply(std::chrono::milliseconds limit = 5000ms, bool bodyless = false);

    // One RFC 6455 frame as the server sent it.
    struct Frame {
        uint8_t first = 0;  // FIN, reserved bits, opcode
        bool masked = false;
        std::string payload;
        uint8_t opcode() const { return first & 0x0F; }
        bool fin() const { return (first & 0x80) != 0; }
    };
    std::optional<Frame> readFrame(std::chrono::milliseconds limit = 3000ms);

    // True when the server ends the connection within the limit (bytes it still sends are discarded).
    bool closedByPeer(std::chrono::milliseconds limit = 3000ms);
    // Closes with a reset rather than an orderly end.
    void reset();
    void close();

  private:
    bool waitReadable(std::chrono::milliseconds limit);

    int fd_ = -1;
    bool ended_ = false;
};

// Everything that arrives on fd until the peer closes or the limit passes.
std::string readUntilClosed(int fd, std::chrono::milliseconds limit = 5000ms);

// A whole exchange on a fresh connection: the answer as received, one reply read as readReply does (empty
// when the server closed without one, "<no connection>" when it could not connect).
std::string httpExchange(int port, const std::string& request, std::chrono::milliseconds limit = 5000ms);

// The status and body of one form POST as the UI's page sends it (postRequest), on a fresh connection and
// read until the server closes; status 0 when no answer came within the limit.
struct HttpReply {
    int status = 0;
    std::string body;
};
HttpReply httpPost(int port, const std::string& path, const std::string& body,
                   std::chrono::milliseconds limit);

}  // namespace testsupport
