// The web socket loops: a few threads (kLoops), each a dispatcher serving its share of the upgraded
// connections (a few share one thread; past 64 a loop, the next loop starts): each connection's descriptor
// is watched with a handler and its timers are armed on the dispatcher, and everything other threads hand
// a loop reaches it as a task posted on the dispatcher: a connection's turn (its start, its queued
// messages, a stop), each connection's turn posted at most once at a time, and each event, posted once to
// every loop, which writes it to each of its connections that take events. An ended connection is let go
// by the dispatcher's release.
// Idle, a loop sleeps in one epoll wait and wakes for nothing. The thread starts with the first connection
// and ends in halt, which the running flag's halt calls, or once its last connection has gone; join,
// adopt, post, postToAll and halt are safe from any thread, everything else runs on the loop's thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "engine/dispatcher.h"
#include "websocket/OutgoingMessage.h"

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

    // Holds socket from now on, before its handshake goes out, so that every event posted once its peer
    // may have the handshake is kept for it; adopt follows. false when the loop is stopping or cannot
    // run: the caller ends the connection.
    bool join(std::shared_ptr<Socket> socket);
    // After the handshake: serves the joined socket from now on (its driver made, its descriptor its own),
    // or lets it go when it has no driver.
    void adopt(Socket& socket);
    // The socket has queued messages or was asked to stop: the loop looks at it soon. Called under the
    // socket's queue lock while the loop serves it, so that no post can follow the loop's letting it go.
    void post(Socket& socket);
    // Posts event once to every loop that runs; each writes it to its connections that take events, in
    // the order the events were posted (any thread; the bus's thread that delivers the events).
    static void postToAll(const OutgoingMessagePtr& event);
    // Ends every connection the loop serves (RFC 6455 peers get a close frame first) and the loop's
    // thread; returns once both are done. Not on the loop's thread.
    void halt();
    // How many connections the loop serves (for tests).
    size_t connectionCount();

  private:
    struct PostedEvent;

    // The dispatcher's calls, with the socket (or the loop, or the event) as their data.
    static void onReady(void* socket, uint32_t ready);
    static void onTimer(void* socket);
    static void onPendingRead(void* socket);
    static void onPeriodic(void* socket);
    static void onReleased(void* socket);
    static void onTurn(void* socket);
    static void onEvent(void* event);
    // One connection's turn: its start or its queued work (nothing, once it has ended).
    void runTurn(Socket* socket);
    // Writes an event to every connection that takes events; one not started yet keeps it for its start.
    void deliver(const OutgoingMessagePtr& event);
    void postEvent(const OutgoingMessagePtr& event);
    static void onHalt(void* loop);
    static void onHaltLimit(void* loop);

    void threadMain();
    // The time of the dispatcher's pass, which every call of a driver in that pass is given.
    std::chrono::steady_clock::time_point passTime() const;
    // Runs one step of a connection's driver, then files its timers anew, or lets it go once it ended.
    template <typename Step>
    void serve(Socket* socket, Step&& step);
    // The connection ended: no more posts reach it, and the dispatcher releases it once the pass is over
    // and every turn posted before has run.
    void retire(Socket* socket);
    // Drops an ended connection (the dispatcher's release).
    void release(Socket* socket);
    // The thread ends once nothing is served and nothing is on its way.
    void endIfIdle();
    // Frees what a stopped dispatcher still holds (events posted after its last pass), then closes it.
    void closeDispatcher();
    std::vector<Socket*> served();

    std::mutex lock_;
    // Every connection the loop holds, from join to release; filled by join, emptied on the loop thread.
    std::unordered_map<Socket*, std::shared_ptr<Socket>> sockets_;
    // Those of them that take events, in the order they joined.
    std::vector<Socket*> eventTakers_;
    size_t count_ = 0;  // connections joined and not yet ended, for connectionCount and pick
    bool halting_ = false;
    bool running_ = false;
    bool opened_ = false;
    std::thread thread_;
    dispatcher loop_;

    // The loop thread's own.
    bool haltBegun_ = false;
    bool ending_ = false;  // the thread is stopping: events still posted are only freed
    loop_task haltTask_{};
    loop_timer haltLimit_{};
    std::vector<char> buffer_;
    std::vector<Socket*> eventTargets_;
};
