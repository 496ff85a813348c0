// The plain transport, and the choice between it and the TLS one when a connection is taken from the
// engine. The socket is switched to non-blocking here; the loop never waits on a read or a send.
#include "websocket/Transport.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "engine/engine.h"
#include "websocket/TrafficCounters.h"

#ifdef PSERVER_WEBSOCKET_TLS
std::unique_ptr<WebSocketTransport> makeTlsTransport(int descriptor, ssl_st* stream);
#endif

namespace {

class PlainTransport : public WebSocketTransport {
  public:
    explicit PlainTransport(int descriptor) : fd_(descriptor) {}
    ~PlainTransport() override { close(); }

    ssize_t receive(char* buffer, size_t size) override {
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer, size, MSG_DONTWAIT);
            if (n > 0) return n;
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
            return -1;
        }
    }

    ssize_t send(const char* data, size_t size) override {
        for (;;) {
            const ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n >= 0) return n;
            if (errno == EINTR) continue;
            return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
        }
    }

    bool pending() const override { return false; }
    int descriptor() const override { return fd_; }

    void close() override {
        if (fd_ < 0) return;
        shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
};

}  // namespace

WebSocketTransport::WebSocketTransport() {
    TrafficCounters::count(TrafficCounters::getInstance().webSocketsOpen);
}

WebSocketTransport::~WebSocketTransport() {
    TrafficCounters::getInstance().webSocketsOpen.fetch_sub(1, std::memory_order_relaxed);
}

bool WebSocketTransport::peerPresent() const {
    const int fd = descriptor();
    return fd >= 0 && ::send(fd, "", 0, MSG_NOSIGNAL) >= 0;
}

std::unique_ptr<WebSocketTransport> takeTransport(client_connection* connection) {
    const int fd = conn_take_socket(connection);
    if (fd < 0) return nullptr;
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    if (ssl_st* stream = conn_take_tls_stream(connection)) {
#ifdef PSERVER_WEBSOCKET_TLS
        return makeTlsTransport(fd, stream);
#else
        // Unreachable in practice: an engine without its TLS unit accepts no TLS connection.
        ::close(fd);
        return nullptr;
#endif
    }
    return std::make_unique<PlainTransport>(fd);
}
