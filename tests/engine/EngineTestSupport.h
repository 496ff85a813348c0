// What the engine tests share: the test request handler that stands in for the program's front (it
// forwards to a per-test function and records every log line; every test engine is given it unless the
// test gives its own), an engine started on an ephemeral
// loopback port, and small blocking HTTP clients with receive time-outs. The handler may be called on
// every worker at once, so its state is guarded.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "engine/context.h"
#include "tests/support/HttpText.h"
#include "tests/support/LoopbackSocket.h"
#include "tests/support/TemporaryFolder.h"

namespace enginetest {

using Handler = std::function<void*(int32_t event, client_connection* conn, request_details* request)>;

// The test request handler, and the function it calls (null: decline everything). EVENT_LOG lines are
// recorded before it is called.
void* requestHandler(int32_t event, client_connection* connection, request_details* request);
void setHandler(Handler handler);
// Whether the test's handler may wait (its requests are then served by the pool, not by their loop); the
// handlers of the tests answer at once unless a test says otherwise.
void setHandlerMayWait(bool mayWait);
// The log lines seen so far, and forgetting them.
std::vector<std::string> logLines();
void clearLog();
bool logContains(const std::string& text);

// A non-null marker for "handled".
void* handled();

using Options = std::vector<std::pair<std::string, std::string>>;

// server_start with the given options and callbacks (the test request handler where they name none);
// unless the options name listening_ports, it listens on 127.0.0.1 with a port the system picks.
class Engine {
  public:
    explicit Engine(Options options, bool withEphemeralPort = true,
                    const server_callbacks* callbacks = nullptr);
    explicit Engine(std::initializer_list<Options::value_type> options, bool withEphemeralPort = true)
        : Engine(Options(options), withEphemeralPort) {}
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    server_context* context() const { return ctx_; }
    int port() const { return port_; }
    void stop();

  private:
    server_context* ctx_ = nullptr;
    int port_ = 0;
};

// server_start on the options as given (no port added), for start-up failures; the test request handler
// where the callbacks name none.
server_context* startRaw(const Options& options, const server_callbacks* callbacks = nullptr);

// A TCP connection to 127.0.0.1:port, optionally from a chosen local address; -1 on failure. Receives
// time out after the given milliseconds.
int connectTo(int port, const char* fromAddress = nullptr, int timeoutMs = 5000);
using loopback::sendAll;
// Everything the peer sends until it closes (or the receive time-out).
std::string readAll(int fd);
// One reply: the head and, when it has a Content-Length, that many body bytes.
std::string readReply(int fd);
// Sends request on a new connection and returns all bytes received until the server closes.
std::string roundTrip(int port, const std::string& request);

// The status code of the first reply line (0 when there is none), a header of the first head ("" when
// absent), the body after the first blank line.
using testsupport::bodyOf;
using testsupport::headerOf;
using testsupport::statusOf;

// A fresh temporary folder whose path is text, as the engine's options take it.
class TempDir : public testsupport::TemporaryFolder {
  public:
    TempDir() : TemporaryFolder("engine-test"), text_(TemporaryFolder::path().string()) {}
    const std::string& path() const { return text_; }

  private:
    std::string text_;
};

}  // namespace enginetest
