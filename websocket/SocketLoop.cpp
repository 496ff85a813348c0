// The web socket loop's thread runs a dispatcher: the connections' descriptors with one handler, each
// connection's timers (its driver's deadline, a read of bytes its transport still holds, its periodic
// message) armed on it, and the tasks other threads post: a connection's turn (a task of its own, posted
// at most once at a time, for its start and the work other threads queue for it) and each event. A turn
// is posted under the connection's queue lock, and the loop closes that way when the connection ends and
// asks the dispatcher for its release, which comes after every turn posted before, so no turn can run for
// a connection that has been let go. An event is posted under the loop's
// lock only while its thread runs, and what a stopped dispatcher still holds is run before it is closed,
// so no event is lost to a leak. Listener calls happen on this thread without the loop's lock held.
#include "websocket/SocketLoop.h"

#include <chrono>
#include <exception>

#include "websocket/Socket.h"
#include "websocket/WebSocketMessenger.h"

namespace {

constexpr size_t kReadBuffer = 64 * 1024;
// A halt waits this long at most for close handshakes before it closes what is left.
constexpr int64_t kHaltLimitMs = 600;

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

// One event on its way to one loop: the task carries its message, and goes with it once run.
struct SocketLoop::PostedEvent {
    loop_task task;
    OutgoingMessagePtr message;
    SocketLoop* loop;
};

void SocketLoop::postToAll(const OutgoingMessagePtr& event) {
    if (!event) return;
    SocketLoop* loops = allLoops();
    for (int i = 0; i < kLoops; ++i) loops[i].postEvent(event);
}

SocketLoop::SocketLoop() {
    haltTask_.run = onHalt;
    haltTask_.data = this;
    haltLimit_.fire = onHaltLimit;
    haltLimit_.data = this;
}

SocketLoop::~SocketLoop() {
    halt();
    std::lock_guard<std::mutex> guard(lock_);
    closeDispatcher();
}

void SocketLoop::closeDispatcher() {
    if (!opened_) return;
    // No thread runs the loop: what was posted after its last pass is run here to be freed (only events
    // can be left, and the loop no longer serves them).
    dispatcher_run_posted(&loop_);
    dispatcher_close(&loop_);
    opened_ = false;
}

void SocketLoop::postEvent(const OutgoingMessagePtr& event) {
    std::lock_guard<std::mutex> guard(lock_);
    // A loop without a thread serves nobody; one that is halting still writes to what it holds.
    if (!running_) return;
    auto* posted = new PostedEvent{loop_task{}, event, this};
    posted->task.run = onEvent;
    posted->task.data = posted;
    dispatcher_post(&loop_, &posted->task);
}

void SocketLoop::onEvent(void* data) {
    std::unique_ptr<PostedEvent> event(static_cast<PostedEvent*>(data));
    // Posted as the loop's last connection went: nobody takes it, and the thread that ends the loop may
    // be waiting for it under the loop's lock.
    if (event->loop->ending_) return;
    event->loop->deliver(event->message);
}

void SocketLoop::deliver(const OutgoingMessagePtr& event) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        eventTargets_.assign(eventTakers_.begin(), eventTakers_.end());
    }
    if (eventTargets_.empty()) return;
    const auto now = passTime();
    // Every connection is let go by the dispatcher's release, after the tasks of the pass, so none goes
    // while this runs.
    for (Socket* socket : eventTargets_) {
        if (socket->retired_) continue;
        if (!socket->started_) {
            // Joined, its handshake under way: its start takes what was queued, this event among it.
            socket->sendShared(event);
            continue;
        }
        serve(socket, [&](WebSocketDriver& driver) { driver.deliver(*event, now); });
    }
}

bool SocketLoop::join(std::shared_ptr<Socket> socket) {
    std::lock_guard<std::mutex> guard(lock_);
    // Read under the lock that halt takes to set the flag: a connection either comes before the halt,
    // which then ends it, or sees the flag and is refused.
    if (halting_ || WebSocketMessenger::getInstance().isRunning() == 0) return false;
    if (!running_) {
        // A thread that ended when its last connection went has nothing left to do but be joined; its
        // dispatcher, stopped, is made anew for the next thread.
        if (thread_.joinable()) thread_.join();
        closeDispatcher();
        opened_ = dispatcher_open(&loop_) == 0;
        if (!opened_) return false;
        haltBegun_ = ending_ = false;
        try {
            thread_ = std::thread([this] { threadMain(); });
        } catch (const std::exception&) {
            return false;
        }
        running_ = true;
    }
    Socket* raw = socket.get();
    try {
        if (raw->takesEvents_) eventTakers_.push_back(raw);
        sockets_.emplace(raw, std::move(socket));
    } catch (const std::exception&) {
        std::erase(eventTakers_, raw);
        // The new thread, finding nothing to serve, ends by itself.
        return false;
    }
    ++count_;
    raw->servedBy_ = this;
    raw->started_ = raw->retired_ = false;
    raw->turn_.run = onTurn;
    raw->turn_.data = raw;
    raw->released_.run = onReleased;
    raw->released_.data = raw;
    return true;
}

void SocketLoop::adopt(Socket& socket) {
    // Its first turn: the start, or the release of a socket whose handshake failed.
    dispatcher_post(&loop_, &socket.turn_);
}

void SocketLoop::post(Socket& socket) {
    // A turn still to come takes what was queued since; one that runs now has taken the flag off first.
    dispatcher_post(&loop_, &socket.turn_);
}

void SocketLoop::onTurn(void* data) {
    auto* socket = static_cast<Socket*>(data);
    socket->servedBy_->runTurn(socket);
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
        dispatcher_post(&loop_, &haltTask_);
    }
    thread_.join();
    std::lock_guard<std::mutex> guard(lock_);
    running_ = false;
    halting_ = false;
}

size_t SocketLoop::connectionCount() {
    std::lock_guard<std::mutex> guard(lock_);
    return count_;
}

void SocketLoop::threadMain() {
    buffer_.assign(kReadBuffer, 0);
    // An adopt whose connection could not be filed leaves nothing to serve.
    endIfIdle();
    // Only a broken epoll set makes a pass fail; the loop goes on with the next one.
    while (dispatcher_run(&loop_) != 0) {
    }
    std::vector<char>().swap(buffer_);
}

template <typename Step>
void SocketLoop::serve(Socket* socket, Step&& step) {
    WebSocketDriver& driver = socket->driver();
    try {
        step(driver);
    } catch (const std::exception&) {
        driver.refuse();
    }
    if (!driver.closed() && !driver.schedule()) driver.refuse();
    if (driver.closed()) retire(socket);
}

void SocketLoop::retire(Socket* socket) {
    if (socket->retired_) return;
    socket->retired_ = true;
    {
        std::lock_guard<std::mutex> guard(socket->queueLock_);
        socket->owner_ = nullptr;
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        --count_;
    }
    // After this pass, and after a turn posted before the owner went.
    dispatcher_release(&loop_, &socket->released_);
}

void SocketLoop::onReleased(void* data) {
    auto* socket = static_cast<Socket*>(data);
    socket->servedBy_->release(socket);
}

void SocketLoop::release(Socket* socket) {
    std::shared_ptr<Socket> last;
    {
        std::lock_guard<std::mutex> guard(lock_);
        const auto found = sockets_.find(socket);
        if (found == sockets_.end()) return;
        last = std::move(found->second);
        sockets_.erase(found);
        if (socket->takesEvents_) std::erase(eventTakers_, socket);
    }
    // The socket may go with this reference, outside the lock.
    last.reset();
    endIfIdle();
}

void SocketLoop::endIfIdle() {
    std::lock_guard<std::mutex> guard(lock_);
    if (!sockets_.empty()) return;
    if (halting_) {
        // A halt asked for and not yet begun ends the thread when its task has run.
        if (!haltBegun_) return;
        dispatcher_cancel(&loop_, &haltLimit_);
    } else {
        running_ = false;
    }
    ending_ = true;
    dispatcher_stop(&loop_);
}

std::vector<Socket*> SocketLoop::served() {
    std::vector<Socket*> all;
    std::lock_guard<std::mutex> guard(lock_);
    all.reserve(sockets_.size());
    for (const auto& entry : sockets_) {
        // One not started yet is ended by its start.
        if (entry.first->started_ && !entry.first->retired_) all.push_back(entry.first);
    }
    return all;
}

std::chrono::steady_clock::time_point SocketLoop::passTime() const {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(dispatcher_now(&loop_)));
}

void SocketLoop::onReady(void* data, uint32_t ready) {
    auto* socket = static_cast<Socket*>(data);
    SocketLoop* loop = socket->servedBy_;
    const auto now = loop->passTime();
    loop->serve(socket, [&](WebSocketDriver& driver) {
        if ((ready & DISPATCH_WRITE) != 0) driver.writable(now);
        if ((ready & ~static_cast<uint32_t>(DISPATCH_WRITE)) != 0 && !driver.closed()) {
            driver.readable(now, loop->buffer_.data(), loop->buffer_.size());
        }
    });
}

void SocketLoop::onTimer(void* data) {
    auto* socket = static_cast<Socket*>(data);
    const auto now = socket->servedBy_->passTime();
    socket->servedBy_->serve(socket, [&](WebSocketDriver& driver) { driver.timer(now); });
}

void SocketLoop::onPeriodic(void* data) {
    auto* socket = static_cast<Socket*>(data);
    const auto now = socket->servedBy_->passTime();
    socket->servedBy_->serve(socket, [&](WebSocketDriver& driver) { driver.periodic(now); });
}

void SocketLoop::onPendingRead(void* data) {
    auto* socket = static_cast<Socket*>(data);
    SocketLoop* loop = socket->servedBy_;
    const auto now = loop->passTime();
    loop->serve(socket, [&](WebSocketDriver& driver) {
        driver.readable(now, loop->buffer_.data(), loop->buffer_.size());
    });
}

void SocketLoop::runTurn(Socket* socket) {
    // Posted before it ended: its release follows.
    if (socket->retired_) return;
    const auto now = passTime();
    if (socket->started_) {
        serve(socket, [&](WebSocketDriver& driver) { driver.work(now); });
        return;
    }
    socket->started_ = true;
    if (!socket->driver_) {
        // Its handshake failed after it joined: the connection was ended where it failed.
        retire(socket);
        return;
    }
    if (haltBegun_) {
        // Its handshake went out as the halt began: it ends before it opens, as one refused.
        serve(socket, [](WebSocketDriver& driver) { driver.refuse(); });
        return;
    }
    {
        // From here on, what is queued for the connection posts its turn; what came before is taken by
        // the start.
        std::lock_guard<std::mutex> guard(socket->queueLock_);
        socket->owner_ = this;
    }
    const WebSocketDriver::LoopSeat seat{&loop_, onReady, onTimer, onPendingRead, onPeriodic, socket};
    serve(socket, [&](WebSocketDriver& driver) { driver.start(seat, now); });
}

void SocketLoop::onHalt(void* data) {
    auto* loop = static_cast<SocketLoop*>(data);
    // What was posted before the halt has run, as it was handed over first (a connection adopted just
    // before it has started, and ends with the rest).
    loop->haltBegun_ = true;
    const auto now = loop->passTime();
    for (Socket* socket : loop->served()) {
        loop->serve(socket, [&](WebSocketDriver& driver) { driver.shutDown(now); });
    }
    if (dispatcher_arm(&loop->loop_, &loop->haltLimit_, dispatcher_now(&loop->loop_) + kHaltLimitMs) != 0) {
        onHaltLimit(loop);
    }
    loop->endIfIdle();
}

void SocketLoop::onHaltLimit(void* data) {
    auto* loop = static_cast<SocketLoop*>(data);
    for (Socket* socket : loop->served()) {
        loop->serve(socket, [](WebSocketDriver& driver) { driver.abandon(); });
    }
}
