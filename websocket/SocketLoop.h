// The web socket loops: a few threads (kLoops), each a dispatcher serving its share of the upgraded
// connections after their handshake (a few share one thread; past 64 a loop, the next loop starts): each
// connection's descriptor is watched with a handler, its timers are armed on the dispatcher, and what
// other threads hand it (the connection itself, queued messages, a stop) puts the connection on the loop's
// list of connections to look at, which one posted task takes whole. Idle, a loop sleeps in one epoll
// wait and wakes for nothing. The thread starts with the first connection and ends in halt, which the
// running flag's halt calls, or once its last connection has gone; adopt, post and halt are safe from
// any thread, everything else runs on the loop's thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "engine/dispatcher.h"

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

    SocketLoop();
    ~SocketLoop();
    SocketLoop(const SocketLoop&) = delete;
    SocketLoop& operator=(const SocketLoop&) = delete;

    // Serves socket from now on (its handshake answered, its descriptor its own). false when the loop is
    // stopping or cannot run: the caller ends the connection.
    bool adopt(std::shared_ptr<Socket> socket);
    // The socket has queued messages or was asked to stop: the loop looks at it soon. Called under the
    // socket's queue lock while the loop serves it, so that no post can follow the loop's letting it go.
    // Takes no lock: an event puts every open socket on its loop's list from the bus threads at once.
    void post(Socket& socket);
    // Ends every connection the loop serves (RFC 6455 peers get a close frame first) and the loop's
    // thread; returns once both are done. Not on the loop's thread.
    void halt();
    // How many connections the loop serves (for tests).
    size_t connectionCount();

  private:
    // The dispatcher's calls, with the socket (or the loop) as their data.
    static void onReady(void* socket, uint32_t ready);
    static void onTimer(void* socket);
    static void onPendingRead(void* socket);
    static void onQueued(void* loop);
    // One connection's turn from the list: its start, its queued work, or at its end its release.
    void runTurn(Socket* socket);
    // Serves every connection on the list, oldest first.
    void runQueued();
    static void onHalt(void* loop);
    static void onHaltLimit(void* loop);

    void threadMain();
    // Runs one step of a connection's driver, then files its timers anew, or lets it go once it ended.
    template <typename Step>
    void serve(Socket* socket, Step&& step);
    // The connection ended: no more posts reach it, and its last task releases it.
    void retire(Socket* socket);
    // Drops an ended connection whose last posted task has run.
    void release(Socket* socket);
    // The thread ends once nothing is served and nothing is on its way.
    void endIfIdle();
    std::vector<Socket*> served();

    std::mutex lock_;
    // Every connection the loop holds, from adopt to release; filled by adopt, emptied on the loop thread.
    std::unordered_map<Socket*, std::shared_ptr<Socket>> sockets_;
    size_t count_ = 0;  // connections adopted and not yet ended, for connectionCount and pick
    bool halting_ = false;
    bool running_ = false;
    bool opened_ = false;
    std::thread thread_;
    dispatcher loop_;
    // Connections waiting for a look, newest first, each once; the task that takes them is posted when
    // the first goes on, so one wake-up and one task serve all that an event puts there.
    std::atomic<Socket*> queued_{nullptr};
    loop_task queuedTask_{};

    // The loop thread's own.
    bool haltBegun_ = false;
    loop_task haltTask_{};
    loop_timer haltLimit_{};
    std::vector<char> buffer_;
};
