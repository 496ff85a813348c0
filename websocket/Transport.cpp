// The transport over the engine's byte stream, taken from the engine with the connection: the stream
// chose its operations, plain or TLS, when the connection was made, so nothing here asks which it is.
// The socket is switched to non-blocking here; the loop never waits on a read or a send.
#include "websocket/Transport.h"

#include <fcntl.h>
#include <sys/socket.h>

#include "engine/engine.h"
#include "websocket/TrafficCounters.h"

namespace {

class StreamTransport : public WebSocketTransport {
  public:
    explicit StreamTransport(const byte_stream& stream) : stream_(stream) {}
    ~StreamTransport() override { close(); }

    ssize_t receive(char* buffer, size_t size) override {
        return static_cast<ssize_t>(stream_receive(&stream_, buffer, size));
    }
    ssize_t send(const char* data, size_t size) override {
        return static_cast<ssize_t>(stream_send(&stream_, data, size));
    }
    bool pending() const override { return stream_pending(&stream_); }
    int descriptor() const override { return stream_.fd; }
    void close() override { stream_abort(&stream_); }

  private:
    byte_stream stream_;
};

}  // namespace

WebSocketTransport::WebSocketTransport() {
    TrafficCounters::count(TrafficCounters::getInstance().webSocketsOpen);
}

WebSocketTransport::~WebSocketTransport() {
    TrafficCounters::getInstance().webSocketsOpen.fetch_sub(1, std::memory_order_relaxed);
}

bool WebSocketTransport::peerPresent() const {
    byte_stream probe{};
    stream_open_plain(&probe, descriptor());
    return stream_peer_present(&probe);
}

std::unique_ptr<WebSocketTransport> takeTransport(client_connection* connection) {
    byte_stream stream{};
    if (!conn_take_stream(connection, &stream)) return nullptr;
    const int flags = fcntl(stream.fd, F_GETFL, 0);
    if (flags >= 0) fcntl(stream.fd, F_SETFL, flags | O_NONBLOCK);
    return std::make_unique<StreamTransport>(stream);
}
