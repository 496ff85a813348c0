// The connection driver on a dispatcher of the test's own, over a transport that holds received bytes
// the socket's readiness does not show (as a TLS stream's decrypted rest) and hands them out a few at a
// time: the driver's read of held bytes is armed on the loop, so a frame that no readiness announces
// still arrives whole.
#include "websocket/WebSocketDriver.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/ClientFrames.h"
#include "websocket/FrameCodec.h"
#include "websocket/WebSocketListener.h"

namespace {

class HeldBytesTransport : public WebSocketTransport {
  public:
    HeldBytesTransport(int descriptor, std::string held, size_t piece)
        : fd_(descriptor), held_(std::move(held)), piece_(piece) {}
    ~HeldBytesTransport() override { close(); }

    ssize_t receive(char* buffer, size_t size) override {
        if (fd_ < 0) return STREAM_FAILED;
        const size_t n = std::min({size, piece_, held_.size()});
        held_.copy(buffer, n);
        held_.erase(0, n);
        return n > 0 ? static_cast<ssize_t>(n) : STREAM_WAIT;
    }
    ssize_t send(const char* data, size_t size) override {
        if (fd_ < 0) return STREAM_FAILED;
        const ssize_t n = ::send(fd_, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        return n < 0 ? (errno == EAGAIN ? STREAM_WAIT : STREAM_FAILED) : n;
    }
    bool pending() const override { return fd_ >= 0 && !held_.empty(); }
    int descriptor() const override { return fd_; }
    void close() override {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
    std::string held_;
    const size_t piece_;
};

struct NothingQueued : QueuedWork {
    void takeQueued(std::vector<OutgoingMessagePtr>& into, bool& stop) override {
        into.clear();
        stop = false;
    }
};

class StoppingListener : public WebSocketListener {
  public:
    explicit StoppingListener(dispatcher* loop) : WebSocketListener(false), loop_(loop) {}
    void onMessage(const std::string& text) override {
        messages.push_back(text);
        dispatcher_stop(loop_);
    }
    std::vector<std::string> messages;

  private:
    dispatcher* loop_;
};

// The loop's part, as the web socket loop plays it: serve, then file the driver's timers anew.
struct Served {
    dispatcher loop;
    std::unique_ptr<WebSocketDriver> driver;
    char buffer[64 * 1024];

    static void serve(void* data, bool read) {
        auto* self = static_cast<Served*>(data);
        const auto now = std::chrono::steady_clock::now();
        if (read) {
            self->driver->readable(now, self->buffer, sizeof self->buffer);
        } else {
            self->driver->timer(now);
        }
        ASSERT_TRUE(self->driver->schedule());
    }
    static void onReady(void* data, uint32_t) { serve(data, true); }
    static void onTimer(void* data) { serve(data, false); }
    static void onPendingRead(void* data) { serve(data, true); }
    static void onPeriodic(void* data) {
        static_cast<Served*>(data)->driver->periodic(std::chrono::steady_clock::now());
    }
};

TEST(WebSocketDriverLoop, BytesHeldByTheTransportAreReadWithoutReadiness) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const std::string payload(200, 'h');
    // Four bytes a read, sixteen reads a wake-up: the frame takes four reads of held bytes.
    auto transport = std::make_unique<HeldBytesTransport>(
        pair[0], testframes::clientFrame(true, OpText, payload), size_t{4});
    Served served;
    ASSERT_EQ(dispatcher_open(&served.loop), 0);
    auto listener = std::make_shared<StoppingListener>(&served.loop);
    NothingQueued nothing;
    served.driver =
        std::make_unique<WebSocketDriver>(std::move(transport), listener, nothing, WebSocketDriver::Setup{});
    const WebSocketDriver::LoopSeat seat{&served.loop,          Served::onReady,    Served::onTimer,
                                         Served::onPendingRead, Served::onPeriodic, &served};
    served.driver->start(seat, std::chrono::steady_clock::now());
    ASSERT_TRUE(served.driver->schedule());
    // The peer writes nothing: only the held bytes can bring the message. A limit ends a lost wait.
    loop_timer limit{};
    limit.fire = [](void* loop) { dispatcher_stop(static_cast<dispatcher*>(loop)); };
    limit.data = &served.loop;
    ASSERT_EQ(dispatcher_arm(&served.loop, &limit, steady_now_ms() + 3000), 0);
    ASSERT_EQ(dispatcher_run(&served.loop), 0);
    EXPECT_EQ(listener->messages, std::vector<std::string>{payload});
    EXPECT_FALSE(served.driver->closed());

    // Ended, the driver leaves the loop: its descriptor unwatched and its timers disarmed.
    served.driver->abandon();
    EXPECT_EQ(served.loop.timer_count, 1);  // the limit alone
    dispatcher_cancel(&served.loop, &limit);
    served.driver.reset();
    dispatcher_close(&served.loop);
    close(pair[1]);
}

}  // namespace
