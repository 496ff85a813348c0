// Test helper: one-shot HTTP exchanges over 127.0.0.1 with raw bytes, so that every reply head can be
// compared byte for byte and "no reply at all" shows as an empty answer. Every wait is bounded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace webtest {

// A port that was free a moment ago (bind to 0, read it, close), outside the agent's pool 35600-35800 so
// that agents started by other tests do not take it in between.
inline int freePort() {
    for (;;) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        ::close(fd);
        const int port = ntohs(address.sin_port);
        if (port < 35600 || port > 35800) return port;
    }
}

// A connected socket to 127.0.0.1:port, or -1.
inline int connectLoopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline bool sendAll(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Everything the server sends until it closes the connection or the limit passes.
inline std::string readUntilClosed(int fd,
                                   std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd waiting{fd, POLLIN, 0};
        if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) break;
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        received.append(buffer, static_cast<size_t>(n));
    }
    return received;
}

// Sends the request and returns the whole answer (empty when the server closed without replying).
inline std::string httpExchange(int port, const std::string& request) {
    const int fd = connectLoopback(port);
    if (fd < 0) return "<no connection>";
    std::string answer;
    if (sendAll(fd, request)) answer = readUntilClosed(fd);
    ::close(fd);
    return answer;
}

// A request head with the given extra header lines (each ending in "\r\n"), and the body if any.
inline std::string request(const std::string& method, const std::string& target, const std::string& headers,
                           const std::string& body = std::string()) {
    return method + " " + target + " HTTP/1.1\r\n" + headers + "\r\n" + body;
}

}  // namespace webtest
