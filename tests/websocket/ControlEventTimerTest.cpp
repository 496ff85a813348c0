// The shared control-event timer with real listeners on recording sockets and short periods: each
// listener gets its events on its own schedule from one thread, a listener that goes stops getting them
// and its destruction waits out a call in progress, and the thread ends with the last listener.
#include "service_proxy/ControlEventTimer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/ThreadCount.h"
#include "tests/websocket/RecordingSocket.h"
#include "websocket/WebSocketListener.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using threadcount::threadCount;
using threadcount::waitForThreadCount;

const std::string kEvent = "<Event><Type>Control</Type></Event>";

// The thread count before a timer runs. A sanitizer's runtime starts a thread of its own beside the first
// one the process makes; one made and joined here first keeps that one out of what the tests count.
size_t threadsBeforeTheTimer() {
    std::thread([] {}).join();
    return threadcount::settledThreadCount();
}

// Records when each event was queued, and can hold a send until the test lets it go.
class TimedSocket : public RecordingSocket {
  public:
    void send(const std::string& text) override {
        {
            std::unique_lock<std::mutex> guard(timesLock_);
            times_.push_back(Clock::now());
            inside_ = true;
            timesChanged_.notify_all();
            timesChanged_.wait(guard, [&] { return !held_; });
            inside_ = false;
        }
        RecordingSocket::send(text);
    }
    std::vector<Clock::time_point> times() {
        std::lock_guard<std::mutex> guard(timesLock_);
        return times_;
    }
    void hold(bool on) {
        std::lock_guard<std::mutex> guard(timesLock_);
        held_ = on;
        timesChanged_.notify_all();
    }
    // Waits until a send is held inside; false when none came within the limit.
    bool waitUntilInside(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> guard(timesLock_);
        return timesChanged_.wait_for(guard, limit, [&] { return inside_; });
    }

  private:
    std::mutex timesLock_;
    std::condition_variable timesChanged_;
    std::vector<Clock::time_point> times_;
    bool held_ = false;
    bool inside_ = false;
};

// A listener registered with the timer for its whole life, as the event listener is.
class TimedListener : public WebSocketListener {
  public:
    TimedListener(ControlEventTimer& timer, std::shared_ptr<TimedSocket> socket)
        : WebSocketListener(false), timer_(timer), socket(std::move(socket)), added(Clock::now()) {
        setSender(this->socket);
        timer_.add(this);
    }
    ~TimedListener() override { timer_.remove(this); }

  private:
    ControlEventTimer& timer_;

  public:
    const std::shared_ptr<TimedSocket> socket;
    const Clock::time_point added;
};

TEST(ControlEventTimer, EachListenerGetsItsEventsEveryPeriodFromItsRegistrationOnOneThread) {
    constexpr auto kPeriod = 300ms;
    const size_t before = threadsBeforeTheTimer();
    ControlEventTimer timer(kEvent, kPeriod);
    std::vector<std::unique_ptr<TimedListener>> listeners;
    for (int i = 0; i < 3; ++i) {
        listeners.push_back(std::make_unique<TimedListener>(timer, std::make_shared<TimedSocket>()));
        std::this_thread::sleep_for(70ms);
    }
    EXPECT_EQ(threadCount(), before + 1);
    for (size_t i = 0; i < listeners.size(); ++i) {
        const TimedListener& listener = *listeners[i];
        EXPECT_EQ(listener.socket->waitFor(3, 5000ms), std::vector<std::string>(3, kEvent)) << i;
        const std::vector<Clock::time_point> times = listener.socket->times();
        ASSERT_GE(times.size(), 3u) << i;
        // Never early: the k-th event is due k periods after this listener registered, whatever the others.
        for (size_t k = 0; k < 3; ++k)
            EXPECT_GE(times[k] - listener.added, (k + 1) * kPeriod) << i << " " << k;
    }
    listeners.clear();
    EXPECT_EQ(waitForThreadCount(before), before);
}

TEST(ControlEventTimer, AListenerThatGoesWaitsOutTheCallOnItAndGetsNoMore) {
    ControlEventTimer timer(kEvent, 20ms);
    auto stays = std::make_unique<TimedListener>(timer, std::make_shared<TimedSocket>());
    auto goneSocket = std::make_shared<TimedSocket>();
    goneSocket->hold(true);
    auto goes = std::make_unique<TimedListener>(timer, goneSocket);
    ASSERT_TRUE(goneSocket->waitUntilInside(5000ms));
    // Destroyed on another thread while the timer is inside its send: the destruction must not finish
    // before the send has returned.
    std::atomic<bool> destroyed{false};
    auto destruction = std::async(std::launch::async, [&] {
        goes.reset();
        destroyed = true;
    });
    EXPECT_EQ(destruction.wait_for(200ms), std::future_status::timeout);
    EXPECT_FALSE(destroyed);
    goneSocket->hold(false);
    ASSERT_EQ(destruction.wait_for(5000ms), std::future_status::ready);

    const size_t sentByThen = goneSocket->sent().size();
    EXPECT_EQ(sentByThen, 1u);
    // The listener that stays keeps getting its events; the other gets none after it went.
    const size_t staysBefore = stays->socket->sent().size();
    EXPECT_GE(stays->socket->waitFor(staysBefore + 5, 5000ms).size(), staysBefore + 5);
    EXPECT_EQ(goneSocket->sent().size(), sentByThen);
}

TEST(ControlEventTimer, ListenersComingAndGoingAtRandomNeverSeeACallAfterTheyWent) {
    // Many short lives against a 1 ms period, for the thread sanitizer to see any call that outlives
    // its listener.
    ControlEventTimer timer(kEvent, 1ms);
    auto stays = std::make_unique<TimedListener>(timer, std::make_shared<TimedSocket>());
    std::vector<std::thread> churners;
    for (int t = 0; t < 4; ++t) {
        churners.emplace_back([&timer, t] {
            for (int round = 0; round < 100; ++round) {
                auto socket = std::make_shared<TimedSocket>();
                auto listener = std::make_unique<TimedListener>(timer, socket);
                std::this_thread::sleep_for(std::chrono::microseconds(500 * ((round + t) % 7)));
                listener.reset();
                const size_t after = socket->sent().size();
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                EXPECT_EQ(socket->sent().size(), after);
            }
        });
    }
    for (std::thread& churner : churners) churner.join();
    EXPECT_FALSE(stays->socket->waitFor(1, 5000ms).empty());
}

TEST(ControlEventTimer, TheThreadEndsWithTheLastListenerAndStartsAgainWithTheNext) {
    const size_t before = threadsBeforeTheTimer();
    ControlEventTimer timer(kEvent, 50ms);
    EXPECT_EQ(threadCount(), before);
    auto first = std::make_unique<TimedListener>(timer, std::make_shared<TimedSocket>());
    auto second = std::make_unique<TimedListener>(timer, std::make_shared<TimedSocket>());
    EXPECT_EQ(threadCount(), before + 1);
    first.reset();
    EXPECT_EQ(threadCount(), before + 1);
    EXPECT_FALSE(second->socket->waitFor(1, 5000ms).empty());
    second.reset();
    EXPECT_EQ(waitForThreadCount(before), before);

    auto again = std::make_unique<TimedListener>(timer, std::make_shared<TimedSocket>());
    EXPECT_EQ(threadCount(), before + 1);
    EXPECT_FALSE(again->socket->waitFor(1, 5000ms).empty());
    again.reset();
    EXPECT_EQ(waitForThreadCount(before), before);
}

// A socket whose send lets go of the last reference to its listener: the listener is destroyed on the
// timer's own thread, inside the timer's call.
class ReleasingSocket : public RecordingSocket {
  public:
    void send(const std::string& text) override {
        RecordingSocket::send(text);
        std::unique_ptr<WebSocketListener> last;
        {
            std::lock_guard<std::mutex> guard(ownerLock);
            last = std::move(owner);
        }
        last.reset();
    }
    std::mutex ownerLock;
    std::unique_ptr<WebSocketListener> owner;
};

class ReleasedListener : public WebSocketListener {
  public:
    ReleasedListener(ControlEventTimer& timer, std::shared_ptr<ReleasingSocket> socket)
        : WebSocketListener(false), timer_(timer) {
        setSender(std::move(socket));
        timer_.add(this);
    }
    ~ReleasedListener() override { timer_.remove(this); }

  private:
    ControlEventTimer& timer_;
};

TEST(ControlEventTimer, ALastListenerDestroyedInsideTheTimersCallEndsTheThreadWithoutAHang) {
    const size_t before = threadsBeforeTheTimer();
    ControlEventTimer timer(kEvent, 30ms);
    auto socket = std::make_shared<ReleasingSocket>();
    {
        std::lock_guard<std::mutex> guard(socket->ownerLock);
        socket->owner = std::make_unique<ReleasedListener>(timer, socket);
    }
    EXPECT_EQ(socket->waitFor(1, 5000ms).size(), 1u);
    // The thread could not join itself; it ends by itself.
    EXPECT_EQ(waitForThreadCount(before), before);
    // The timer serves the next listener with a new thread, which ends when that listener goes.
    auto next = std::make_unique<TimedListener>(timer, std::make_shared<TimedSocket>());
    EXPECT_FALSE(next->socket->waitFor(1, 5000ms).empty());
    next.reset();
    EXPECT_EQ(waitForThreadCount(before), before);
    EXPECT_EQ(socket->sent().size(), 1u);
}

}  // namespace
