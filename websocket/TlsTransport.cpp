// The TLS transport: the connection's stream taken from the engine, read and written without waiting.
// The stream works on its own duplicate of the socket; both descriptors are closed together, so the
// loop's watch on the socket ends with them. Built only with the engine's TLS unit.
#include <unistd.h>

#include <memory>

#include "engine/tls_stream.h"
#include "websocket/Transport.h"

namespace {

class TlsTransport : public WebSocketTransport {
  public:
    TlsTransport(int descriptor, ssl_st* stream) : fd_(descriptor), stream_(stream) {}
    ~TlsTransport() override { close(); }

    ssize_t receive(char* buffer, size_t size) override {
        if (stream_ == nullptr) return -1;
        return tls_stream_receive(stream_, buffer, static_cast<int>(size > kMaxPiece ? kMaxPiece : size));
    }

    ssize_t send(const char* data, size_t size) override {
        if (stream_ == nullptr) return -1;
        return tls_stream_send(stream_, data, static_cast<int>(size > kMaxPiece ? kMaxPiece : size));
    }

    bool pending() const override { return stream_ != nullptr && tls_stream_pending(stream_) > 0; }
    int descriptor() const override { return fd_; }

    void close() override {
        if (stream_ != nullptr) {
            tls_stream_release(stream_);
            stream_ = nullptr;
        }
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

  private:
    // The stream's calls take an int; a frame is at most a little over 1 MiB anyway.
    static constexpr size_t kMaxPiece = size_t{1} << 30;
    int fd_;
    ssl_st* stream_;
};

}  // namespace

std::unique_ptr<WebSocketTransport> makeTlsTransport(int descriptor, ssl_st* stream) {
    return std::make_unique<TlsTransport>(descriptor, stream);
}
