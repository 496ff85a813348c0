// Test helper: a bound Unix datagram socket standing in for one of the service manager's, its
// notification socket or the journal's, so that what the agent sends there can be read back. Header
// only; one thread at a time.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>

class DatagramSocket {
  public:
    // Bound at path and open to every user, as an agent of another account must reach it too.
    explicit DatagramSocket(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("cannot bind " + path);
        ::chmod(path.c_str(), 0666);
    }
    ~DatagramSocket() { ::close(fd_); }
    DatagramSocket(const DatagramSocket&) = delete;
    DatagramSocket& operator=(const DatagramSocket&) = delete;

    // The next message, or nothing within the limit.
    std::optional<std::string> receive(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        pollfd ready{fd_, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
        char buffer[65536];
        const ssize_t count = ::recv(fd_, buffer, sizeof buffer, 0);
        if (count < 0) return std::nullopt;
        return std::string(buffer, static_cast<size_t>(count));
    }

  private:
    int fd_ = -1;
};
