// The web socket loop's thread: one epoll wait over every served connection and the wake-up, then the
// adopted connections, the posted work, the ready descriptors, the connections with received bytes
// still in their transport, and the timers that are due, in that order; each connection's driver does
// the work.
// Each connection has at most one timer due at a time, kept in one ordered set; after a wake-up only the
// connections it served are looked at again, and with no timer the wait has no limit, so an idle loop
// costs one wait and nothing else. Listener calls happen on this thread without the lock held.
#include "websocket/SocketLoop.h"

#include <algorithm>
#include <exception>

#include "websocket/Socket.h"
#include "websocket/WebSocketMessenger.h"

namespace {

constexpr int kEventsPerWait = 256;
constexpr size_t kReadBuffer = 64 * 1024;
// A halt waits this long at most for close handshakes before it closes what is left.
constexpr auto kHaltLimit = std::chrono::milliseconds(600);

}  // namespace

namespace {

SocketLoop* allLoops() {
    static SocketLoop loops[SocketLoop::kLoops];
    return loops;
}

}  // namespace

SocketLoop& SocketLoop::pick() {
    // A few sockets share one thread; another loop's thread starts only once every busy loop serves
    // kSharePerLoop of them, and at the most the loops share them evenly.
    constexpr size_t kSharePerLoop = 64;
    SocketLoop* loops = allLoops();
    SocketLoop* fewestBusy = nullptr;
    SocketLoop* idle = nullptr;
    size_t fewest = 0;
    for (int i = 0; i < kLoops; ++i) {
        const size_t count = loops[i].connectionCount();
        if (count == 0) {
            if (idle == nullptr) idle = &loops[i];
        } else if (fewestBusy == nullptr || count < fewest) {
            fewestBusy = &loops[i];
            fewest = count;
        }
    }
    if (fewestBusy != nullptr && (fewest < kSharePerLoop || idle == nullptr)) return *fewestBusy;
    return idle != nullptr ? *idle : loops[0];
}

void SocketLoop::haltAll() {
    SocketLoop* loops = allLoops();
    for (int i = 0; i < kLoops; ++i) loops[i].halt();
}

SocketLoop::~SocketLoop() {
    halt();
    if (opened_) event_loop_close(&loop_);
}

bool SocketLoop::adopt(std::shared_ptr<Socket> socket) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Read under the lock that halt takes after clearing the flag: a connection either comes before
        // the halt, which then ends it, or sees the flag and is refused.
        if (halting_ || WebSocketMessenger::getInstance().isRunning() == 0) return false;
        if (!opened_) {
            if (event_loop_open(&loop_) != 0) return false;
            opened_ = true;
        }
        if (!running_) {
            // A thread that ended when its last connection went has nothing left to do but be joined.
            if (thread_.joinable()) thread_.join();
            try {
                thread_ = std::thread([this] { threadMain(); });
            } catch (const std::exception&) {
                return false;
            }
            running_ = true;
        }
        adopted_.push_back(std::move(socket));
        ++count_;
    }
    event_loop_wake(&loop_);
    return true;
}

void SocketLoop::post(const std::shared_ptr<Socket>& socket) {
    bool first = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!running_ || socket->workPosted_) return;
        socket->workPosted_ = true;
        first = work_.empty();
        work_.push_back(socket);
    }
    // One wake-up for a batch of posts: the loop takes the whole list.
    if (first) event_loop_wake(&loop_);
}

void SocketLoop::halt() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (thread_.get_id() == std::this_thread::get_id()) return;
        if (!running_) {
            if (thread_.joinable()) thread_.join();
            return;
        }
        halting_ = true;
    }
    event_loop_wake(&loop_);
    thread_.join();
    std::lock_guard<std::mutex> guard(lock_);
    running_ = false;
    halting_ = false;
}

size_t SocketLoop::connectionCount() {
    std::lock_guard<std::mutex> guard(lock_);
    return count_;
}

int SocketLoop::nextTimeout(Clock::time_point now) const {
    if (timers_.empty()) return -1;
    const Clock::time_point due = timers_.begin()->first;
    if (due <= now) return 0;
    // Rounded up, so that a wait does not end just before what it waits for.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(due - now).count();
    return static_cast<int>(std::min<int64_t>(ms, 60 * 60 * 1000));
}

void SocketLoop::reschedule(Socket* raw) {
    const std::optional<Clock::time_point> due = raw->driver().dueAt();
    const auto found = dueOf_.find(raw);
    if (found != dueOf_.end()) {
        if (due && *due == found->second) return;
        timers_.erase({found->second, raw});
        if (!due) {
            dueOf_.erase(found);
            return;
        }
        found->second = *due;
    } else {
        if (!due) return;
        dueOf_.emplace(raw, *due);
    }
    timers_.emplace(*due, raw);
}

void SocketLoop::forget(Socket* raw) {
    const auto found = dueOf_.find(raw);
    if (found != dueOf_.end()) {
        timers_.erase({found->second, raw});
        dueOf_.erase(found);
    }
    sockets_.erase(raw);
    std::lock_guard<std::mutex> guard(lock_);
    --count_;
}

void SocketLoop::threadMain() {
    std::vector<char> buffer(kReadBuffer);
    loop_event events[kEventsPerWait];
    bool halting = false;
    Clock::time_point haltUntil{};
    // Connections whose transport holds received bytes that readiness will not report (TLS): they are
    // read again at once.
    std::vector<Socket*> readAgain;
    // The connections this wake-up served: only their timers and ends are looked at afterwards.
    std::vector<Socket*> touched;
    auto serve = [&touched](Socket* socket, auto&& step) {
        touched.push_back(socket);
        try {
            step();
        } catch (const std::exception&) {
            socket->driver().refuse();
        }
    };

    for (;;) {
        const auto before = Clock::now();
        int timeout = !readAgain.empty() ? 0 : nextTimeout(before);
        if (halting) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(haltUntil - before).count();
            timeout = timeout < 0 ? static_cast<int>(std::max<int64_t>(left, 0))
                                  : std::min(timeout, static_cast<int>(std::max<int64_t>(left, 0)));
        }
        bool woken = false;
        const int n = event_loop_wait(&loop_, events, kEventsPerWait, timeout, &woken);
        const auto now = Clock::now();

        if (woken) {
            std::vector<std::shared_ptr<Socket>> adopted, work;
            bool haltAsked;
            {
                std::lock_guard<std::mutex> guard(lock_);
                adopted.swap(adopted_);
                work.swap(work_);
                for (const auto& socket : work) socket->workPosted_ = false;
                haltAsked = halting_;
            }
            for (auto& socket : adopted) {
                Socket* raw = socket.get();
                sockets_.emplace(raw, std::move(socket));
                serve(raw, [&] { raw->driver().start(&loop_, raw, now); });
            }
            for (const auto& socket : work) {
                Socket* raw = socket.get();
                if (sockets_.count(raw) != 0) serve(raw, [&] { raw->driver().work(now); });
            }
            if (haltAsked && !halting) {
                halting = true;
                haltUntil = now + kHaltLimit;
                for (const auto& [raw, socket] : sockets_) {
                    serve(raw, [&, raw = raw] { raw->driver().shutDown(now); });
                }
            }
        }
        for (int i = 0; i < n; ++i) {
            Socket* raw = static_cast<Socket*>(events[i].data);
            if (sockets_.count(raw) == 0 || raw->driver().closed()) continue;
            const uint32_t ready = events[i].events;
            if ((ready & LOOP_WRITE) != 0) serve(raw, [&] { raw->driver().writable(now); });
            if ((ready & ~static_cast<uint32_t>(LOOP_WRITE)) != 0 && !raw->driver().closed()) {
                serve(raw, [&] { raw->driver().readable(now, buffer.data(), buffer.size()); });
            }
        }
        for (Socket* raw : readAgain) {
            if (sockets_.count(raw) != 0 && !raw->driver().closed())
                serve(raw, [&] { raw->driver().readable(now, buffer.data(), buffer.size()); });
        }
        readAgain.clear();
        while (!timers_.empty() && timers_.begin()->first <= now) {
            Socket* raw = timers_.begin()->second;
            timers_.erase(timers_.begin());
            dueOf_.erase(raw);
            serve(raw, [&] { raw->driver().timer(now); });
        }
        if (halting && now >= haltUntil) {
            for (const auto& [raw, socket] : sockets_)
                serve(raw, [&, raw = raw] { raw->driver().abandon(); });
        }
        // A connection served twice is looked at once; one that has ended goes.
        std::sort(touched.begin(), touched.end());
        touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
        for (Socket* raw : touched) {
            if (sockets_.count(raw) == 0) continue;
            if (raw->driver().closed()) {
                forget(raw);
                continue;
            }
            reschedule(raw);
            if (raw->driver().readPending()) readAgain.push_back(raw);
        }
        touched.clear();
        if (!halting && sockets_.empty()) {
            // Nothing to serve: the thread ends rather than wait idle, unless a connection is on its way.
            std::lock_guard<std::mutex> guard(lock_);
            if (adopted_.empty() && !halting_) {
                for (const auto& socket : work_) socket->workPosted_ = false;
                work_.clear();
                running_ = false;
                return;
            }
        }
        if (halting && sockets_.empty()) {
            // Anything adopted since the halt began was refused; what was posted is dropped.
            std::lock_guard<std::mutex> guard(lock_);
            for (const auto& socket : work_) socket->workPosted_ = false;
            work_.clear();
            return;
        }
    }
}
