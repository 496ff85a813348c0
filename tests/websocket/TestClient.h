// Test helper: a blocking TCP client on 127.0.0.1 that plays the browser end of a web socket (raw bytes,
// HTTP heads, RFC 6455 frames from the server), every read bounded by a time limit.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "tests/support/LoopbackSocket.h"

namespace testclient {

using loopback::freePort;

class Client {
  public:
    explicit Client(int port) : fd_(loopback::connectLoopback(port)), connected_(fd_ >= 0) {}
    ~Client() { close(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return connected_; }

    bool write(const std::string& bytes) { return loopback::sendAll(fd_, bytes); }

    // Up to `count` bytes, waiting at most `limit` for the first of them; empty on time-out or end.
    std::string readSome(size_t count, std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
        if (!waitReadable(limit)) return std::string();
        std::string buffer(count, '\0');
        const ssize_t n = ::recv(fd_, buffer.data(), count, 0);
        if (n <= 0) {
            ended_ = true;
            return std::string();
        }
        buffer.resize(static_cast<size_t>(n));
        return buffer;
    }

    // Exactly `count` bytes, or what arrived before the limit or the end.
    std::string readExactly(size_t count, std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
        std::string out;
        const auto until = std::chrono::steady_clock::now() + limit;
        while (out.size() < count) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            std::string piece = readSome(count - out.size(), left);
            if (piece.empty()) break;
            out += piece;
        }
        return out;
    }

    // The bytes up to and including the blank line that ends an HTTP head (read one byte at a time so
    // that nothing after it is taken).
    std::string readHead(std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
        std::string head;
        while (head.size() < 8192 && head.find("\r\n\r\n") == std::string::npos) {
            std::string byte = readSome(1, limit);
            if (byte.empty()) break;
            head += byte;
        }
        return head;
    }

    // True when the server closed the connection (end of stream or reset) within the limit, with no
    // further bytes than those it discards.
    bool closedByPeer(std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (ended_) return true;
            if (!waitReadable(std::chrono::milliseconds(50))) continue;
            char buffer[512];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) return true;
        }
        return false;
    }

    struct Frame {
        uint8_t first = 0;  // FIN, reserved bits, opcode
        bool masked = false;
        std::string payload;
        uint8_t opcode() const { return first & 0x0F; }
        bool fin() const { return (first & 0x80) != 0; }
    };

    // One RFC 6455 frame as the server sent it.
    std::optional<Frame> readFrame(std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
        const std::string head = readExactly(2, limit);
        if (head.size() < 2) return std::nullopt;
        Frame frame;
        frame.first = static_cast<uint8_t>(head[0]);
        frame.masked = (head[1] & 0x80) != 0;
        uint64_t length = static_cast<uint8_t>(head[1]) & 0x7F;
        if (length >= 126) {
            const std::string extended = readExactly(length == 126 ? 2 : 8, limit);
            length = 0;
            for (char c : extended) length = (length << 8) | static_cast<uint8_t>(c);
        }
        frame.payload = readExactly(static_cast<size_t>(length), limit);
        if (frame.payload.size() != length) return std::nullopt;
        return frame;
    }

    // Ends the connection with a reset instead of an orderly close.
    void reset() {
        linger option{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &option, sizeof option);
        close();
    }

    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    bool waitReadable(std::chrono::milliseconds limit) {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
    }

    int fd_ = -1;
    bool connected_ = false;
    bool ended_ = false;
};

// An RFC 6455 upgrade request for path, with an optional Origin.
inline std::string rfc6455Request(const std::string& path, const std::string& origin = std::string()) {
    std::string request = "GET " + path +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    if (!origin.empty()) request += "Origin: " + origin + "\r\n";
    return request + "\r\n";
}

}  // namespace testclient
