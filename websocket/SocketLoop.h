// The web socket loops: a few threads (kLoops), each serving its share of the upgraded connections
// after their handshake (a few share one thread; past 64 a loop, the next loop starts), as
// its bytes arrive and as messages are queued for it, with timers for what is timed (the opening pause,
// the inactivity time-out, a stalled write, the closing drain, the periodic control event). Idle, it sleeps
// in one epoll wait and wakes for nothing. The thread starts with the first connection and ends in halt,
// which the running flag's halt calls, or once its last connection has gone; adopt and post are safe from any
// thread, everything else runs on the loop's thread.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/event_loop.h"

class Socket;

class SocketLoop {
  public:
    // Sending a frame on loopback runs the receiver's side of the network stack too: one thread would
    // take milliseconds to hand an event to a thousand sockets.
    static constexpr int kLoops = 4;

    // The process-wide loop a new connection goes to; the loops live from library load to unload.
    static SocketLoop& pick();
    // halt on every loop.
    static void haltAll();

    SocketLoop() = default;
    ~SocketLoop();
    SocketLoop(const SocketLoop&) = delete;
    SocketLoop& operator=(const SocketLoop&) = delete;

    // Serves socket from now on (its handshake answered, its descriptor its own). false when the loop is
    // stopping or cannot run: the caller ends the connection.
    bool adopt(std::shared_ptr<Socket> socket);
    // The socket has queued messages or was asked to stop: the loop looks at it soon.
    void post(const std::shared_ptr<Socket>& socket);
    // Ends every connection the loop serves (RFC 6455 peers get a close frame first) and the loop's
    // thread; returns once both are done. Not on the loop's thread.
    void halt();
    // How many connections the loop serves (for tests).
    size_t connectionCount();

  private:
    using Clock = std::chrono::steady_clock;
    struct Entry {
        std::shared_ptr<Socket> socket;
    };

    void threadMain();
    // The wait until the earliest timer (-1: none).
    int nextTimeout(Clock::time_point now) const;
    // Files the connection's timer anew after it was served.
    void reschedule(Socket* raw);
    // Drops an ended connection.
    void forget(Socket* raw);

    std::mutex lock_;
    std::vector<std::shared_ptr<Socket>> adopted_;
    std::vector<std::shared_ptr<Socket>> work_;
    bool halting_ = false;
    bool running_ = false;
    bool opened_ = false;
    std::thread thread_;
    event_loop loop_;
    size_t count_ = 0;  // guarded by lock_, for connectionCount

    // The loop thread's own.
    std::unordered_map<Socket*, std::shared_ptr<Socket>> sockets_;
    // Each connection's timer, earliest first, and where each connection's stands.
    std::set<std::pair<Clock::time_point, Socket*>> timers_;
    std::unordered_map<Socket*, Clock::time_point> dueOf_;
};
