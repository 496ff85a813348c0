// The dispatcher on its own: descriptor handlers on real socket pairs, timers firing in time order with
// moves and cancels, periodic timers and timers with slack, the one time of a pass, releases after the
// pass, tasks posted from many threads, and stopping. Every run is bounded by a guard timer that stops
// the loop and fails the test, so a lost event cannot hold the suite.
#include "engine/dispatcher.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace std::chrono_literals;

namespace {

constexpr int64_t kGuardMs = 5000;

class Dispatcher : public ::testing::Test {
  public:
    void SetUp() override { ASSERT_EQ(dispatcher_open(&loop_), 0); }
    void TearDown() override {
        dispatcher_close(&loop_);
        for (int fd : fds_) close(fd);
    }

    // Runs the loop on this thread until something stops it; false when the guard had to.
    bool runBounded(int64_t limitMs = kGuardMs) {
        guardFired_ = false;
        guard_.fire = [](void* data) {
            auto* self = static_cast<Dispatcher*>(data);
            self->guardFired_ = true;
            dispatcher_stop(&self->loop_);
        };
        guard_.data = this;
        EXPECT_EQ(dispatcher_arm(&loop_, &guard_, steady_now_ms() + limitMs), 0);
        EXPECT_EQ(dispatcher_run(&loop_), 0);
        dispatcher_cancel(&loop_, &guard_);
        return !guardFired_;
    }

    // A connected pair of stream sockets; both ends are closed by the fixture.
    std::pair<int, int> socketPair() {
        int sv[2] = {-1, -1};
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
        fds_.push_back(sv[0]);
        fds_.push_back(sv[1]);
        return {sv[0], sv[1]};
    }

    dispatcher loop_;
    loop_timer guard_{};
    bool guardFired_ = false;
    std::vector<int> fds_;
};

// What a handler saw: which watch, and the conditions it was told.
struct Call {
    std::string name;
    uint32_t ready;
};

// A watch that records its calls and runs an optional action; the action may stop the loop.
struct Recorder {
    std::string name;
    std::vector<Call>* calls;
    std::function<void()> action;
    static void handle(void* data, uint32_t ready) {
        auto* self = static_cast<Recorder*>(data);
        self->calls->push_back(Call{self->name, ready});
        if (self->action) self->action();
    }
};

std::vector<std::string> namesOf(const std::vector<Call>& calls) {
    std::vector<std::string> names;
    for (const Call& call : calls) names.push_back(call.name);
    return names;
}

TEST_F(Dispatcher, EachDescriptorReachesItsOwnHandlerWithWhatIsReady) {
    struct Case {
        const char* what;
        bool writeToA, writeToB, watchBForWrite, replaceA, unwatchBFirst;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"only the ready one is called", true, false, false, false, false, {"a"}},
        {"both ready, each its own handler", true, true, false, false, false, {"a", "b"}},
        {"a writable descriptor is told so", false, false, true, false, false, {"b"}},
        {"a replaced handler takes over the descriptor", true, false, false, true, false, {"a2"}},
        {"an unwatched descriptor is never called", true, true, false, false, true, {"a"}},
    };
    for (const Case& c : cases) {
        const auto [aLocal, aPeer] = socketPair();
        const auto [bLocal, bPeer] = socketPair();
        std::vector<Call> calls;
        Recorder a{"a", &calls, nullptr}, a2{"a2", &calls, nullptr}, b{"b", &calls, nullptr};
        // The last expected call ends the pass's work: stop once every expected call came.
        const size_t want = c.expected.size();
        auto stopWhenDone = [&] {
            if (calls.size() >= want) dispatcher_stop(&loop_);
        };
        a.action = a2.action = b.action = stopWhenDone;
        ASSERT_EQ(dispatcher_watch(&loop_, aLocal, DISPATCH_READ, Recorder::handle, &a), 0);
        ASSERT_EQ(dispatcher_watch(&loop_, bLocal, c.watchBForWrite ? DISPATCH_WRITE : DISPATCH_READ,
                                   Recorder::handle, &b),
                  0);
        if (c.replaceA) {
            ASSERT_EQ(dispatcher_watch(&loop_, aLocal, DISPATCH_READ, Recorder::handle, &a2), 0);
        }
        if (c.unwatchBFirst) dispatcher_unwatch(&loop_, bLocal);
        if (c.writeToA) {
            ASSERT_EQ(write(aPeer, "x", 1), 1);
        }
        if (c.writeToB) {
            ASSERT_EQ(write(bPeer, "y", 1), 1);
        }

        EXPECT_TRUE(runBounded()) << c.what;
        std::vector<std::string> names = namesOf(calls);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, c.expected) << c.what;
        for (const Call& call : calls) {
            const uint32_t expectedBit = call.name == "b" && c.watchBForWrite ? EPOLLOUT : EPOLLIN;
            EXPECT_NE(call.ready & expectedBit, 0u) << c.what << ": " << call.name;
        }
        dispatcher_unwatch(&loop_, aLocal);
        dispatcher_unwatch(&loop_, bLocal);
        // Fresh loop for the next case: a stopped loop stays stopped.
        dispatcher_close(&loop_);
        ASSERT_EQ(dispatcher_open(&loop_), 0);
    }
}

// Both descriptors are ready in one pass; the first handler to run unwatches the other, closes it and
// watches a new descriptor that takes the same number. The event already fetched for the old one must
// reach nobody: not its old handler, and not the new descriptor's.
TEST_F(Dispatcher, AnEventOfADescriptorUnwatchedInThePassReachesNoHandler) {
    const auto [aLocal, aPeer] = socketPair();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
    const int bLocal = sv[0];
    fds_.push_back(sv[1]);
    std::vector<Call> calls;
    Recorder b{"b", &calls, nullptr}, reused{"reused", &calls, nullptr};
    Recorder a{"a", &calls, nullptr};
    int reusedFd = -1;
    bool bClosed = false;
    std::pair<int, int> reusedPair;
    a.action = [&] {
        dispatcher_unwatch(&loop_, bLocal);
        close(bLocal);
        bClosed = true;
        reusedPair = socketPair();
        reusedFd = reusedPair.first == bLocal ? reusedPair.first : reusedPair.second;
        if (reusedFd == bLocal) dispatcher_watch(&loop_, reusedFd, DISPATCH_READ, Recorder::handle, &reused);
        dispatcher_stop(&loop_);
    };
    b.action = [&] {
        // Either order of the two events must end the same way: b first unwatches a in turn.
        dispatcher_unwatch(&loop_, aLocal);
        dispatcher_stop(&loop_);
    };
    ASSERT_EQ(dispatcher_watch(&loop_, aLocal, DISPATCH_READ, Recorder::handle, &a), 0);
    ASSERT_EQ(dispatcher_watch(&loop_, bLocal, DISPATCH_READ, Recorder::handle, &b), 0);
    ASSERT_EQ(write(aPeer, "x", 1), 1);
    ASSERT_EQ(write(sv[1], "y", 1), 1);
    // Both readable before the loop looks, so that one pass fetches both events.
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(runBounded());
    if (!bClosed) fds_.push_back(bLocal);
    ASSERT_EQ(calls.size(), 1u) << "a handler ran for a descriptor unwatched in the same pass";
    if (calls[0].name == "a") {
        EXPECT_EQ(reusedFd, bLocal) << "the new descriptor did not take the number";
    }
}

// The same from a task posted before the pass: the tasks run first, and the event fetched for the old
// descriptor must not reach the new one that took its number.
TEST_F(Dispatcher, AnEventOfADescriptorUnwatchedByATaskOfThePassReachesNoHandler) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
    const int old = sv[0];
    fds_.push_back(sv[1]);
    std::vector<Call> calls;
    Recorder first{"old", &calls, nullptr}, reused{"reused", &calls, nullptr};
    ASSERT_EQ(dispatcher_watch(&loop_, old, DISPATCH_READ, Recorder::handle, &first), 0);
    ASSERT_EQ(write(sv[1], "x", 1), 1);
    struct Swap {
        Dispatcher* self;
        int old;
        Recorder* reused;
        int reusedFd = -1;
        loop_timer stop{};
    } swap{this, old, &reused};
    swap.stop.fire = [](void* data) { dispatcher_stop(static_cast<dispatcher*>(data)); };
    swap.stop.data = &loop_;
    loop_task task{};
    task.data = &swap;
    task.run = [](void* data) {
        auto* w = static_cast<Swap*>(data);
        dispatcher_unwatch(&w->self->loop_, w->old);
        close(w->old);
        const auto [one, two] = w->self->socketPair();
        w->reusedFd = one == w->old ? one : two;
        if (w->reusedFd == w->old) {
            dispatcher_watch(&w->self->loop_, w->reusedFd, DISPATCH_READ, Recorder::handle, w->reused);
        }
        dispatcher_arm(&w->self->loop_, &w->stop, steady_now_ms());
    };
    dispatcher_post(&loop_, &task);
    // Readable before the loop looks, so that its first pass fetches the event with the wake-up.
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(runBounded());
    EXPECT_EQ(swap.reusedFd, old) << "the new descriptor did not take the number";
    EXPECT_TRUE(calls.empty()) << "a handler ran for a descriptor a task unwatched in the same pass";
}

// A timer's order: its time, and for equal times the order of arming (a move counts as a new arming).
TEST_F(Dispatcher, TimersFireInTimeOrderWithMovesAndCancels) {
    struct Step {
        enum Kind { Arm, Cancel } kind;
        int timer;
        int64_t atMs;  // from the start, for Arm
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        std::vector<int> expected;
    };
    const Case cases[] = {
        {"armed out of order", {{Step::Arm, 0, 30}, {Step::Arm, 1, 10}, {Step::Arm, 2, 20}}, {1, 2, 0}},
        {"equal times in arming order",
         {{Step::Arm, 2, 10}, {Step::Arm, 0, 10}, {Step::Arm, 1, 10}, {Step::Arm, 3, 5}},
         {3, 2, 0, 1}},
        {"a move goes to its new place",
         {{Step::Arm, 0, 10}, {Step::Arm, 1, 20}, {Step::Arm, 2, 30}, {Step::Arm, 0, 40}},
         {1, 2, 0}},
        {"a move to the same time goes behind the others",
         {{Step::Arm, 0, 10}, {Step::Arm, 1, 10}, {Step::Arm, 0, 10}},
         {1, 0}},
        {"cancel the earliest, a middle one, the last",
         {{Step::Arm, 0, 10},
          {Step::Arm, 1, 20},
          {Step::Arm, 2, 30},
          {Step::Arm, 3, 40},
          {Step::Arm, 4, 50},
          {Step::Cancel, 0, 0},
          {Step::Cancel, 2, 0},
          {Step::Cancel, 4, 0}},
         {1, 3}},
        {"cancel twice, cancel one never armed, re-arm a cancelled one",
         {{Step::Arm, 0, 10},
          {Step::Cancel, 0, 0},
          {Step::Cancel, 0, 0},
          {Step::Cancel, 1, 0},
          {Step::Arm, 2, 20},
          {Step::Arm, 0, 30}},
         {2, 0}},
        {"a time already past fires first", {{Step::Arm, 0, 20}, {Step::Arm, 1, -50}}, {1, 0}},
    };
    for (const Case& c : cases) {
        std::vector<int> fired;
        struct Slot {
            int id;
            std::vector<int>* fired;
        };
        std::vector<Slot> slots(8);
        std::vector<loop_timer> timers(8);
        for (int i = 0; i < 8; ++i) {
            slots[i] = Slot{i, &fired};
            timers[i] = loop_timer{};
            timers[i].fire = [](void* data) {
                auto* slot = static_cast<Slot*>(data);
                slot->fired->push_back(slot->id);
            };
            timers[i].data = &slots[i];
        }
        const int64_t start = steady_now_ms();
        for (const Step& step : c.steps) {
            if (step.kind == Step::Arm) {
                ASSERT_EQ(dispatcher_arm(&loop_, &timers[step.timer], start + step.atMs), 0);
            } else {
                dispatcher_cancel(&loop_, &timers[step.timer]);
            }
        }
        // The stop comes after the latest of them.
        loop_timer last{};
        last.fire = [](void* data) { dispatcher_stop(static_cast<dispatcher*>(data)); };
        last.data = &loop_;
        ASSERT_EQ(dispatcher_arm(&loop_, &last, start + 100), 0);
        EXPECT_TRUE(runBounded()) << c.what;
        EXPECT_EQ(fired, c.expected) << c.what;
        for (const loop_timer& timer : timers) EXPECT_FALSE(timer_armed(&timer)) << c.what;
        for (loop_timer& timer : timers) dispatcher_cancel(&loop_, &timer);
        dispatcher_close(&loop_);
        ASSERT_EQ(dispatcher_open(&loop_), 0);
    }
}

// Many timers at random times: the heap gives them back in time order, each exactly once, and none early.
TEST_F(Dispatcher, ManyTimersEachFireOnceInOrderAndNeverEarly) {
    constexpr int kTimers = 500;
    struct Entry {
        loop_timer timer{};
        int64_t due = 0;
        int64_t firedAt = -1;
        std::vector<int64_t>* order = nullptr;
    };
    std::vector<Entry> entries(kTimers);
    std::vector<int64_t> order;
    const int64_t start = steady_now_ms();
    uint32_t seed = 12345;
    for (Entry& e : entries) {
        seed = seed * 1103515245u + 12345u;
        e.due = start + 5 + static_cast<int64_t>((seed >> 8) % 120);
        e.order = &order;
        e.timer.fire = [](void* data) {
            auto* entry = static_cast<Entry*>(data);
            entry->firedAt = steady_now_ms();
            entry->order->push_back(entry->due);
        };
        e.timer.data = &e;
        ASSERT_EQ(dispatcher_arm(&loop_, &e.timer, e.due), 0);
    }
    // Every fifth cancelled.
    for (int i = 0; i < kTimers; i += 5) dispatcher_cancel(&loop_, &entries[i].timer);
    loop_timer last{};
    last.fire = [](void* data) { dispatcher_stop(static_cast<dispatcher*>(data)); };
    last.data = &loop_;
    ASSERT_EQ(dispatcher_arm(&loop_, &last, start + 200), 0);
    ASSERT_TRUE(runBounded());
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    EXPECT_EQ(order.size(), static_cast<size_t>(kTimers - kTimers / 5));
    for (int i = 0; i < kTimers; ++i) {
        if (i % 5 == 0) {
            EXPECT_EQ(entries[i].firedAt, -1) << i;
        } else {
            EXPECT_GE(entries[i].firedAt, entries[i].due) << i;
        }
    }
}

// A handler that keeps arming its own timer for its time, already past, leaves room for a posted task and a
// ready descriptor: what it arms waits for the next pass. (It gives up after kSpinCap fires or 3 s, so that a
// loop that fired it within one pass fails the test instead of hanging.)
TEST_F(Dispatcher, ATimerReArmedForAPastTimeCannotStarveTheRest) {
    constexpr int kSpinCap = 5000000;
    struct Spinner {
        dispatcher* loop;
        int64_t giveUpAt;
        loop_timer timer{};
        int fired = 0;
    } spinner{&loop_, steady_now_ms() + 3000};
    spinner.timer.fire = [](void* data) {
        auto* s = static_cast<Spinner*>(data);
        const int64_t now = steady_now_ms();
        // The same time again, already past: only the pass boundary keeps it from firing at once.
        if (++s->fired < kSpinCap && now < s->giveUpAt) dispatcher_arm(s->loop, &s->timer, s->timer.due_ms);
    };
    spinner.timer.data = &spinner;
    ASSERT_EQ(dispatcher_arm(&loop_, &spinner.timer, steady_now_ms()), 0);

    const auto [local, peer] = socketPair();
    std::vector<Call> calls;
    Recorder reader{"reader", &calls, nullptr};
    ASSERT_EQ(dispatcher_watch(&loop_, local, DISPATCH_READ, Recorder::handle, &reader), 0);
    struct Seen {
        Spinner* spinner;
        int firedWhenPosted = -1;
        int firedWhenRead = -1;
        std::vector<Call>* calls;
        dispatcher* loop;
    } seen{&spinner, -1, -1, &calls, &loop_};
    reader.action = [&] {
        char byte;
        while (read(local, &byte, 1) == 1) {
        }
        seen.firedWhenRead = spinner.fired;
        if (seen.firedWhenPosted >= 0) dispatcher_stop(&loop_);
    };
    loop_task task{};
    task.run = [](void* data) {
        auto* s = static_cast<Seen*>(data);
        s->firedWhenPosted = s->spinner->fired;
        if (s->firedWhenRead >= 0) dispatcher_stop(s->loop);
    };
    task.data = &seen;

    std::thread poster([&] {
        std::this_thread::sleep_for(20ms);
        dispatcher_post(&loop_, &task);
        ASSERT_EQ(write(peer, "x", 1), 1);
    });
    EXPECT_TRUE(runBounded());
    poster.join();
    EXPECT_GE(seen.firedWhenPosted, 0);
    EXPECT_GE(seen.firedWhenRead, 0);
    EXPECT_TRUE(timer_armed(&spinner.timer)) << "the timer gave up before the task and the descriptor ran";
    dispatcher_cancel(&loop_, &spinner.timer);
}

// One pass, one time: a task, a descriptor's handler and a due timer that share a pass all see the time the
// pass read when its wait ended, though the task keeps the pass busy for 30 ms; a timer due within those
// 30 ms is not fired by that pass (its time has not come by the pass's clock) but by a later one, which
// sees a time at or after it.
TEST_F(Dispatcher, TheTasksHandlersAndTimersOfOnePassSeeItsOneTime) {
    struct Seen {
        dispatcher* loop;
        int64_t task = -1, handler = -1, dueTimer = -1, laterTimer = -1;
    } seen{&loop_};
    const auto [local, peer] = socketPair();
    ASSERT_EQ(write(peer, "x", 1), 1);
    std::vector<Call> calls;
    Recorder reader{"reader", &calls, [&, fd = local] {
                        char byte;
                        EXPECT_EQ(read(fd, &byte, 1), 1);
                        seen.handler = dispatcher_now(&loop_);
                    }};
    ASSERT_EQ(dispatcher_watch(&loop_, local, DISPATCH_READ, Recorder::handle, &reader), 0);
    loop_task task{};
    task.data = &seen;
    task.run = [](void* data) {
        auto* s = static_cast<Seen*>(data);
        s->task = dispatcher_now(s->loop);
        std::this_thread::sleep_for(30ms);
    };
    dispatcher_post(&loop_, &task);
    const int64_t start = steady_now_ms();
    loop_timer due{}, later{};
    due.data = later.data = &seen;
    due.fire = [](void* data) {
        auto* s = static_cast<Seen*>(data);
        s->dueTimer = dispatcher_now(s->loop);
    };
    later.fire = [](void* data) {
        auto* s = static_cast<Seen*>(data);
        s->laterTimer = dispatcher_now(s->loop);
        dispatcher_stop(s->loop);
    };
    ASSERT_EQ(dispatcher_arm(&loop_, &due, start - 5), 0);
    ASSERT_EQ(dispatcher_arm(&loop_, &later, start + 10), 0);
    EXPECT_TRUE(runBounded());
    dispatcher_unwatch(&loop_, local);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_GE(seen.task, start);
    EXPECT_EQ(seen.handler, seen.task) << "the handler read a clock of its own";
    EXPECT_EQ(seen.dueTimer, seen.task) << "the timer read a clock of its own";
    EXPECT_GE(seen.laterTimer, start + 10) << "a timer saw a time before its own";
    // The pass that ran the task began before the later timer's time, so it cannot have fired it.
    if (seen.task < start + 10) {
        EXPECT_GT(seen.laterTimer, seen.task);
    }
    // Outside a pass the clock is read afresh.
    const int64_t outside = dispatcher_now(&loop_);
    EXPECT_GE(outside, seen.task + 30);
}

// A periodic timer is armed once and fires every period from its first time, counted from the time it was
// due; it is armed while its handler runs, so the handler (or any other) can cancel it, and then it fires
// no more. A loop that fell behind by several periods fires it once, then a period later, not in a burst.
TEST_F(Dispatcher, APeriodicTimerFiresEveryPeriodUntilCancelled) {
    constexpr int64_t kPeriod = 20;
    enum class Stop { OwnHandler, AnotherTask, Never };
    struct Case {
        const char* what;
        Stop stop;
        int64_t stallMs;  // a handler of the first pass keeps the loop this long
        size_t expectedFires;
    };
    const Case cases[] = {
        {"cancelled by its own handler", Stop::OwnHandler, 0, 5},
        {"cancelled by a task of a later pass", Stop::AnotherTask, 0, 3},
        {"fallen behind four periods: once, then a period on", Stop::Never, 4 * kPeriod, 0},
    };
    for (const Case& c : cases) {
        struct Tick {
            dispatcher* loop = nullptr;
            Stop stop = Stop::Never;
            loop_timer timer{};
            loop_task cancel{};
            std::vector<int64_t> times;
            std::vector<int64_t> nextDues;  // its time while its handler runs: the next one
            bool armedInHandler = true;
        } tick;
        tick.loop = &loop_;
        tick.stop = c.stop;
        tick.timer.period_ms = kPeriod;
        tick.timer.data = &tick;
        tick.timer.fire = [](void* data) {
            auto* t = static_cast<Tick*>(data);
            t->times.push_back(dispatcher_now(t->loop));
            t->nextDues.push_back(t->timer.due_ms);
            t->armedInHandler = t->armedInHandler && timer_armed(&t->timer);
            if (t->stop == Stop::OwnHandler && t->times.size() == 5) dispatcher_cancel(t->loop, &t->timer);
            if (t->stop == Stop::AnotherTask && t->times.size() == 3) dispatcher_post(t->loop, &t->cancel);
        };
        tick.cancel.data = &tick;
        tick.cancel.run = [](void* data) {
            auto* t = static_cast<Tick*>(data);
            dispatcher_cancel(t->loop, &t->timer);
        };
        struct Stall {
            loop_task task{};
            int64_t ms = 0;
        } stall;
        stall.ms = c.stallMs;
        stall.task.data = &stall;
        stall.task.run = [](void* data) {
            std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<Stall*>(data)->ms));
        };
        const int64_t start = steady_now_ms();
        const int64_t first = start + kPeriod;
        ASSERT_EQ(dispatcher_arm(&loop_, &tick.timer, first), 0);
        if (c.stallMs > 0) dispatcher_post(&loop_, &stall.task);
        // Long enough for four periods after the last expected fire.
        loop_timer end{};
        end.fire = [](void* data) { dispatcher_stop(static_cast<dispatcher*>(data)); };
        end.data = &loop_;
        const int64_t endAt = c.stop == Stop::Never ? first + c.stallMs + kPeriod / 2 : start + 12 * kPeriod;
        ASSERT_EQ(dispatcher_arm(&loop_, &end, endAt), 0);
        EXPECT_TRUE(runBounded()) << c.what;
        EXPECT_TRUE(tick.armedInHandler) << c.what << ": not armed while its handler ran";
        for (size_t i = 0; i < tick.times.size(); ++i) {
            const int64_t due = i == 0 ? first : tick.nextDues[i - 1];
            EXPECT_GE(tick.times[i], due) << c.what << ": fired early, " << i;
            EXPECT_GE(tick.nextDues[i] - due, kPeriod) << c.what << ": " << i;
        }
        if (c.stop == Stop::Never) {
            // The stall covers four of its times: it fired once at the end of the stall, and its next
            // time is a period after that pass, which the end (half a period on) comes before.
            ASSERT_EQ(tick.times.size(), 1u) << c.what << ": fired in a burst";
            EXPECT_TRUE(timer_armed(&tick.timer)) << c.what;
            EXPECT_EQ(tick.nextDues[0], tick.times[0] + kPeriod) << c.what;
            dispatcher_cancel(&loop_, &tick.timer);
        } else {
            EXPECT_EQ(tick.times.size(), c.expectedFires) << c.what;
            EXPECT_FALSE(timer_armed(&tick.timer)) << c.what;
        }
        dispatcher_close(&loop_);
        ASSERT_EQ(dispatcher_open(&loop_), 0);
    }
}

// A timer with slack fires on the grid of the largest power of two within it (64 ms for a slack of 100),
// never before its time, and an armed one asked for a time that its own still serves (at or before it,
// by less than the slack) stays as it is: the same time and the same arming order. A move further than
// that, either way, files it anew.
TEST_F(Dispatcher, ATimerMovedWithinItsSlackStaysAndOneMovedFurtherMoves) {
    constexpr int64_t kSlack = 100;
    constexpr int64_t kStep = 64;
    // A point of the grid far enough ahead that nothing fires while the table runs.
    const int64_t base = (steady_now_ms() / kStep + 100) * kStep;
    struct Move {
        int64_t to;  // from base
        bool stays;
        int64_t due;  // from base, after the move
    };
    struct Case {
        const char* what;
        int64_t armedAt;
        int64_t firstDue;
        std::vector<Move> moves;
    };
    const Case cases[] = {
        {"on the grid already", 0, 0, {{0, true, 0}, {-50, true, 0}, {1, false, kStep}}},
        {"a later move within the slack, then past the time",
         1,
         kStep,
         {{40, true, kStep}, {kStep, true, kStep}, {kStep + 1, false, 2 * kStep}}},
        {"earlier by less than the slack, then by more",
         1,
         kStep,
         {{kStep - kSlack + 1, true, kStep}, {kStep - kSlack, false, 0}}},
        {"a deadline pushed by a few ms at a time moves once per step",
         3,
         kStep,
         {{10, true, kStep},
          {30, true, kStep},
          {50, true, kStep},
          {70, false, 2 * kStep},
          {90, true, 2 * kStep},
          {110, true, 2 * kStep}}},
    };
    for (const Case& c : cases) {
        loop_timer other{}, timer{};
        other.fire = timer.fire = [](void*) {};
        timer.slack_ms = kSlack;
        // Another timer in the heap, so that a move has somewhere to go.
        ASSERT_EQ(dispatcher_arm(&loop_, &other, base + kStep + 5), 0);
        ASSERT_EQ(dispatcher_arm(&loop_, &timer, base + c.armedAt), 0);
        EXPECT_EQ(timer.due_ms, base + c.firstDue) << c.what;
        for (const Move& move : c.moves) {
            const uint64_t order = timer.order;
            ASSERT_EQ(dispatcher_arm(&loop_, &timer, base + move.to), 0);
            EXPECT_EQ(timer.due_ms, base + move.due) << c.what << ", to " << move.to;
            EXPECT_EQ(timer.order == order, move.stays) << c.what << ", to " << move.to;
            // Never before the time asked for, never later than the slack allows.
            EXPECT_GE(timer.due_ms, base + move.to) << c.what;
            EXPECT_LT(timer.due_ms, base + move.to + kSlack) << c.what;
        }
        dispatcher_cancel(&loop_, &timer);
        dispatcher_cancel(&loop_, &other);
    }
}

// Timers of one slack whose times fall within one step of the grid fire in one pass, at a time no earlier
// than any of theirs; one a step further fires in a later pass.
TEST_F(Dispatcher, TimersWithSlackDueCloseTogetherFireInOnePass) {
    constexpr int64_t kSlack = 100;
    constexpr int64_t kStep = 64;
    const int64_t cell = (steady_now_ms() / kStep + 2) * kStep;
    struct Entry {
        dispatcher* loop = nullptr;
        loop_timer timer{};
        int64_t asked = 0;
        int64_t seen = -1;
    };
    const int64_t offsets[] = {1, 20, 45, kStep, kStep + 1};
    std::vector<Entry> entries(std::size(offsets));
    for (size_t i = 0; i < entries.size(); ++i) {
        Entry& e = entries[i];
        e.loop = &loop_;
        e.asked = cell + offsets[i];
        e.timer.slack_ms = kSlack;
        e.timer.data = &e;
        e.timer.fire = [](void* data) {
            auto* entry = static_cast<Entry*>(data);
            entry->seen = dispatcher_now(entry->loop);
        };
        ASSERT_EQ(dispatcher_arm(&loop_, &e.timer, e.asked), 0);
    }
    loop_timer end{};
    end.fire = [](void* data) { dispatcher_stop(static_cast<dispatcher*>(data)); };
    end.data = &loop_;
    ASSERT_EQ(dispatcher_arm(&loop_, &end, cell + 3 * kStep), 0);
    EXPECT_TRUE(runBounded());
    for (const Entry& e : entries) EXPECT_GE(e.seen, e.asked) << e.asked - cell;
    // The first four are due at the cell's end and share its pass; the fifth waits for the next step.
    for (size_t i = 1; i < 4; ++i) EXPECT_EQ(entries[i].seen, entries[0].seen) << offsets[i];
    EXPECT_GE(entries[4].seen, cell + 2 * kStep);
    EXPECT_GT(entries[4].seen, entries[0].seen);
}

// Records that end in a pass while others of the same pass still hold them: two connections, each of
// which looks at the other when its bytes come, and a timer that looks at both. Whichever handler runs
// first ends its own record and asks for its release; the other handler and the timer still find it
// whole (under ASan a record freed at once is a use after free), and both are released at the end of
// the pass, after every handler and timer of it. A release asked for behind a posted task of its record
// runs after that task; one still waiting when the loop closes runs then, and nothing is leaked.
TEST_F(Dispatcher, ARecordReleasedInAPassIsFreedOnlyAfterThePassAndItsPostedTasks) {
    struct Peered {
        dispatcher* loop;
        std::string name;
        std::vector<std::string>* log;
        int fd = -1;
        Peered* peer = nullptr;
        bool ended = false;
        int* released = nullptr;
        loop_task release{};
        loop_task task{};
        static void readable(void* data, uint32_t) {
            auto* self = static_cast<Peered*>(data);
            self->log->push_back("handler " + self->name + (self->peer->ended ? " (peer ended)" : ""));
            self->end();
        }
        void end() {
            dispatcher_unwatch(loop, fd);
            ended = true;
            dispatcher_release(loop, &release);
        }
        static void freeIt(void* data) {
            auto* self = static_cast<Peered*>(data);
            self->log->push_back("release " + self->name);
            if (++*self->released == 3) dispatcher_stop(self->loop);
            delete self;
        }
        static void ranTask(void* data) {
            auto* self = static_cast<Peered*>(data);
            self->log->push_back("task " + self->name + (self->ended ? " (ended)" : ""));
        }
    };
    std::vector<std::string> log;
    int released = 0;
    auto make = [&](const char* name, int fd) {
        auto* p = new Peered{&loop_, name, &log};
        p->fd = fd;
        p->released = &released;
        p->release.run = Peered::freeIt;
        p->release.data = p;
        p->task.run = Peered::ranTask;
        p->task.data = p;
        return p;
    };
    const auto [aLocal, aPeer] = socketPair();
    const auto [bLocal, bPeer] = socketPair();
    Peered* a = make("a", aLocal);
    Peered* b = make("b", bLocal);
    Peered* c = make("c", -1);
    a->peer = b;
    b->peer = a;
    c->peer = c;
    ASSERT_EQ(dispatcher_watch(&loop_, aLocal, DISPATCH_READ, Peered::readable, a), 0);
    ASSERT_EQ(dispatcher_watch(&loop_, bLocal, DISPATCH_READ, Peered::readable, b), 0);
    ASSERT_EQ(write(aPeer, "x", 1), 1);
    ASSERT_EQ(write(bPeer, "y", 1), 1);
    struct Watcher {
        Peered* a;
        Peered* b;
        Peered* c;
        std::vector<std::string>* log;
        loop_timer timer{};
    } watcher{a, b, c, &log};
    watcher.timer.data = &watcher;
    watcher.timer.fire = [](void* data) {
        auto* w = static_cast<Watcher*>(data);
        w->log->push_back(std::string("timer") + (w->a->ended && w->b->ended ? " (both ended)" : ""));
        // c's task is posted before its release is asked for: the task comes first, in a later pass.
        dispatcher_post(w->c->loop, &w->c->task);
        w->c->ended = true;
        dispatcher_release(w->c->loop, &w->c->release);
        dispatcher_release(w->c->loop, &w->c->release);
    };
    ASSERT_EQ(dispatcher_arm(&loop_, &watcher.timer, steady_now_ms() - 1), 0);
    // Both readable before the loop looks, so that one pass fetches both events.
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(runBounded());
    ASSERT_EQ(log.size(), 7u) << ::testing::PrintToString(log);
    // The handlers in either order, the second finding the first ended but whole.
    EXPECT_EQ(log[0].rfind("handler ", 0), 0u) << log[0];
    EXPECT_EQ(log[1], "handler " + std::string(log[0] == "handler a" ? "b" : "a") + " (peer ended)");
    EXPECT_EQ(log[2], "timer (both ended)");
    std::vector<std::string> releases{log[3], log[4]};
    std::sort(releases.begin(), releases.end());
    EXPECT_EQ(releases, (std::vector<std::string>{"release a", "release b"}));
    EXPECT_EQ(log[5], "task c (ended)");
    EXPECT_EQ(log[6], "release c");
    EXPECT_EQ(released, 3);

    // Asked for outside a pass with nothing posted: it waits for the loop, and closing the loop runs it.
    Peered* d = make("d", -1);
    dispatcher_release(&loop_, &d->release);
    EXPECT_EQ(released, 3);
    dispatcher_close(&loop_);
    EXPECT_EQ(released, 4);
    EXPECT_EQ(log.back(), "release d");
    ASSERT_EQ(dispatcher_open(&loop_), 0);
}

// Eight threads post 2 000 tasks each while the loop runs: every task runs once, on the loop's thread,
// and each thread's tasks in the order that thread posted them.
TEST_F(Dispatcher, TasksPostedFromManyThreadsAllRunOnTheLoopInEachThreadsOrder) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 2000;
    struct Shared;
    struct Posted {
        loop_task task{};
        int thread = 0;
        int seq = 0;
        Shared* shared = nullptr;
    };
    struct Shared {
        std::vector<std::vector<int>> seen{kThreads};
        std::thread::id loopThread;
        int ran = 0;
        int onOtherThread = 0;
        dispatcher* loop = nullptr;
    } shared;
    shared.loop = &loop_;
    std::vector<std::unique_ptr<Posted>> posts;
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kPerThread; ++i) {
            auto p = std::make_unique<Posted>();
            p->thread = t;
            p->seq = i;
            p->shared = &shared;
            p->task.data = p.get();
            p->task.run = [](void* data) {
                auto* posted = static_cast<Posted*>(data);
                Shared* s = posted->shared;
                if (std::this_thread::get_id() != s->loopThread) ++s->onOtherThread;
                s->seen[posted->thread].push_back(posted->seq);
                if (++s->ran == kThreads * kPerThread) dispatcher_stop(s->loop);
            };
            posts.push_back(std::move(p));
        }
    }
    shared.loopThread = std::this_thread::get_id();
    std::atomic<bool> go{false};
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < kPerThread; ++i) dispatcher_post(&loop_, &posts[t * kPerThread + i]->task);
        });
    }
    go.store(true);
    EXPECT_TRUE(runBounded(10000));
    for (std::thread& poster : posters) poster.join();
    EXPECT_EQ(shared.ran, kThreads * kPerThread);
    EXPECT_EQ(shared.onOtherThread, 0);
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(shared.seen[t].size(), static_cast<size_t>(kPerThread)) << t;
        EXPECT_TRUE(std::is_sorted(shared.seen[t].begin(), shared.seen[t].end())) << t;
    }
}

// A task posted again before it ran runs once; posted again after it ran (also from its own run), it runs
// again. What a stopped loop was still given runs through dispatcher_run_posted.
TEST_F(Dispatcher, ATaskPostedTwiceBeforeItRunsRunsOnceAndAgainWhenPostedAfter) {
    struct Counter {
        loop_task task{};
        int runs = 0;
        bool repostOnce = false;
        dispatcher* loop = nullptr;
    } counter;
    counter.loop = &loop_;
    counter.task.data = &counter;
    counter.task.run = [](void* data) {
        auto* c = static_cast<Counter*>(data);
        ++c->runs;
        if (c->repostOnce) {
            c->repostOnce = false;
            dispatcher_post(c->loop, &c->task);
        }
    };
    for (int i = 0; i < 5; ++i) dispatcher_post(&loop_, &counter.task);
    EXPECT_EQ(dispatcher_run_posted(&loop_), 1);
    EXPECT_EQ(counter.runs, 1);
    EXPECT_EQ(dispatcher_run_posted(&loop_), 0);

    counter.repostOnce = true;
    dispatcher_post(&loop_, &counter.task);
    // Its own re-post waits for the next round.
    EXPECT_EQ(dispatcher_run_posted(&loop_), 1);
    EXPECT_EQ(counter.runs, 2);
    EXPECT_EQ(dispatcher_run_posted(&loop_), 1);
    EXPECT_EQ(counter.runs, 3);

    dispatcher_stop(&loop_);
    dispatcher_post(&loop_, &counter.task);
    EXPECT_EQ(dispatcher_run(&loop_), 0);
    EXPECT_EQ(counter.runs, 3) << "a stopped loop ran a task";
    EXPECT_EQ(dispatcher_run_posted(&loop_), 1);
    EXPECT_EQ(counter.runs, 4);
}

// Voluntary context switches of one thread of this process.
long switchesOf(pid_t tid) {
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
    }
    return -1;
}

// Stopped before it runs, from another thread while it sleeps, or from a handler: run returns each time.
// While it sleeps with nothing watched as ready and no timer, its thread is not woken at all, and a post
// from another thread wakes it.
TEST_F(Dispatcher, StopEndsTheRunFromAnyThreadAndAnIdleLoopIsNeverWoken) {
    dispatcher_stop(&loop_);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(dispatcher_run(&loop_), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    dispatcher_close(&loop_);
    ASSERT_EQ(dispatcher_open(&loop_), 0);

    const auto [local, peer] = socketPair();
    std::vector<Call> calls;
    Recorder quiet{"quiet", &calls, nullptr};
    ASSERT_EQ(dispatcher_watch(&loop_, local, DISPATCH_READ, Recorder::handle, &quiet), 0);
    // Asleep with a quiet descriptor and no timer: not woken at all; then a post from here wakes it.
    std::atomic<pid_t> loopTid{0};
    std::atomic<bool> returned{false};
    struct Waker {
        loop_task task{};
        std::atomic<bool> ran{false};
        dispatcher* loop = nullptr;
    } waker;
    waker.loop = &loop_;
    waker.task.data = &waker;
    waker.task.run = [](void* data) {
        auto* w = static_cast<Waker*>(data);
        w->ran = true;
        dispatcher_stop(w->loop);
    };
    std::thread runner([&] {
        loopTid = static_cast<pid_t>(syscall(SYS_gettid));
        EXPECT_EQ(dispatcher_run(&loop_), 0);
        returned = true;
    });
    while (loopTid.load() == 0) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);
    const long idleBefore = switchesOf(loopTid);
    std::this_thread::sleep_for(300ms);
    const long idleAfter = switchesOf(loopTid);
    ASSERT_GE(idleBefore, 0);
    EXPECT_LE(idleAfter - idleBefore, 1) << "an idle loop was woken";
    EXPECT_FALSE(returned.load());
    dispatcher_post(&loop_, &waker.task);
    const auto posted = std::chrono::steady_clock::now();
    while (!returned.load() && std::chrono::steady_clock::now() - posted < 2s)
        std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(waker.ran.load()) << "a post did not wake the sleeping loop";
    if (!returned.load()) dispatcher_stop(&loop_);
    runner.join();
    EXPECT_TRUE(calls.empty());
    dispatcher_unwatch(&loop_, local);
    dispatcher_close(&loop_);
    ASSERT_EQ(dispatcher_open(&loop_), 0);

    // Stopped from another thread while it sleeps.
    returned = false;
    std::thread sleeper([&] {
        EXPECT_EQ(dispatcher_run(&loop_), 0);
        returned = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(returned.load());
    dispatcher_stop(&loop_);
    sleeper.join();
    EXPECT_TRUE(returned.load());
    dispatcher_close(&loop_);
    ASSERT_EQ(dispatcher_open(&loop_), 0);

    // From a handler: the pass ends, nothing later runs.
    loop_timer stopper{}, after{};
    bool afterFired = false;
    stopper.fire = [](void* data) { dispatcher_stop(static_cast<dispatcher*>(data)); };
    stopper.data = &loop_;
    after.fire = [](void* data) { *static_cast<bool*>(data) = true; };
    after.data = &afterFired;
    ASSERT_EQ(dispatcher_arm(&loop_, &stopper, steady_now_ms() + 10), 0);
    ASSERT_EQ(dispatcher_arm(&loop_, &after, steady_now_ms() + 300), 0);
    EXPECT_TRUE(runBounded());
    EXPECT_FALSE(afterFired);
    dispatcher_cancel(&loop_, &after);
}

}  // namespace
