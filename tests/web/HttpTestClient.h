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

#include "tests/support/LoopbackSocket.h"

namespace webtest {

using loopback::connectLoopback;
using loopback::freePort;
using loopback::sendAll;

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
