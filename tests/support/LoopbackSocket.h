// Test helper shared by the test areas that talk to a server over real sockets: a free port, a blocking
// TCP connection to 127.0.0.1 (from any 127.x source address, or from an IPv6 socket through the
// v4-mapped address), a listening socket and a connected pair,
// a probe for a listener, a receive time-out, a send of every byte, and the count of a port's connections
// in time-wait. Header only, no state; any thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace loopback {

// A port that was free a moment ago (bind to 0, read it, close), outside the agent's pool 35600-35800 so
// that agents started by other tests do not take it in between.
inline int freePort() {
    for (;;) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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

// A socket connected to 127.0.0.1:port, bound first to the source address when one is given and with a
// receive buffer of receiveBuffer bytes when that is not 0 (set before connecting, so that the window the
// client offers is small from the start); -1 when the bind or the connection failed.
inline int connectLoopback(int port, const char* source = nullptr, int receiveBuffer = 0) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (source != nullptr) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        if (::inet_pton(AF_INET, source, &local.sin_addr) != 1 ||
            ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            ::close(fd);
            return -1;
        }
    }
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

// A dual-stack IPv6 socket connected to ::ffff:127.0.0.1:port, the v4-mapped form of 127.0.0.1, as a
// program that speaks IPv6 only reaches an IPv4 server; -1 when it could not connect.
inline int connectMappedIpv6(int port) {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int dualStack = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &dualStack, sizeof dualStack);
    // Built byte by byte: a forked child of a threaded test may call this.
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(static_cast<uint16_t>(port));
    const unsigned char mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
    std::memcpy(&address.sin6_addr, mapped, sizeof mapped);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A socket listening on 127.0.0.1:port (0: a port the system picks); -1 when the port cannot be had.
inline int listenLoopback(int port = 0, int backlog = 16) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, backlog) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The local port of a socket (0 when it has none).
inline int localPort(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    return ntohs(address.sin_port);
}

// Both ends of one TCP connection over loopback: `client` connected, `served` accepted; false (and both
// -1) when it could not be made.
inline bool connectedPair(int& client, int& served) {
    client = served = -1;
    const int listener = listenLoopback(0, 1);
    if (listener < 0) return false;
    client = connectLoopback(localPort(listener));
    if (client >= 0) served = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    if (served < 0 && client >= 0) {
        ::close(client);
        client = -1;
    }
    return served >= 0;
}

// True when something accepts a connection on 127.0.0.1:port now (the connection is closed at once).
inline bool canConnect(int port) {
    const int fd = connectLoopback(port);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
}

// Blocking receives on fd give up after `milliseconds` without data.
inline void setReceiveTimeout(int fd, int milliseconds) {
    timeval limit{milliseconds / 1000, (milliseconds % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

// Sends every byte; false when the connection failed first.
inline bool sendAll(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (fd >= 0 && sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return fd >= 0;
}

// Connections of this network namespace in time-wait whose local port is `port`, as the kernel's table
// /proc/net/tcp lists them (the reader's namespace); -1 when the table cannot be read.
inline int timeWaitEntries(int port) {
    FILE* table = std::fopen("/proc/net/tcp", "r");
    if (table == nullptr) return -1;
    char line[512];
    int count = 0;
    if (std::fgets(line, sizeof line, table) != nullptr) {  // the column names
        while (std::fgets(line, sizeof line, table) != nullptr) {
            unsigned local = 0;
            unsigned state = 0;
            if (std::sscanf(line, " %*d: %*x:%x %*x:%*x %x", &local, &state) == 2 &&
                static_cast<int>(local) == port && state == 0x06)
                ++count;
        }
    }
    std::fclose(table);
    return count;
}

}  // namespace loopback
