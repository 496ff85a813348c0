// The test stand-in for the program's front: the request handler every test engine is given, so engine
// tests run the real engine without the rest of the program. Also the test's engine starter, its HTTP
// clients.
#include "tests/engine/EngineTestSupport.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "engine/server.h"

namespace {

// Runs a real engine whose requests end up in a function the test supplies, and talks to it over
// plain sockets. A test installs its function with setHandler, starts an Engine, then sends
// requests to its port. The installed function, the wait flag and the log are shared by the whole
// process, so they outlive any one engine and carry over until a test resets them.
std::shared_mutex handlerLock;
enginetest::Handler currentHandler;
std::mutex logLock;
std::vector<std::string> logged;
const char handledMarker[] = "OK";

}  // namespace

namespace enginetest {

void* requestHandler(int32_t event, client_connection* connection, request_details* request) {
    if (event == EVENT_LOG && request != nullptr && request->log_message != nullptr) {
        // This lock is released before the handler runs, so a handler can call logLines or
        // clearLog without deadlock.
        std::lock_guard<std::mutex> guard(logLock);
        logged.emplace_back(request->log_message);
    }
    // Shared mode lets several workers run the handler at once. It is held for the whole call, so
    // the function can't be replaced while it runs.
    std::shared_lock<std::shared_mutex> guard(handlerLock);
    return currentHandler ? currentHandler(event, connection, request) : nullptr;
}

namespace {
std::atomic<bool> handlerMayWait{false};

int32_t testHandlerMayWait(const request_details*) {
    return handlerMayWait.load() ? 1 : 0;
}
}  // namespace

void setHandlerMayWait(bool mayWait) {
    handlerMayWait.store(mayWait);
}

void setHandler(Handler handler) {
    // Waits for handler calls in progress to return, so a handler must never call this itself.
    std::unique_lock<std::shared_mutex> guard(handlerLock);
    currentHandler = std::move(handler);
}

std::vector<std::string> logLines() {
    std::lock_guard<std::mutex> guard(logLock);
    return logged;
}

void clearLog() {
    std::lock_guard<std::mutex> guard(logLock);
    logged.clear();
}

bool logContains(const std::string& text) {
    // Searches a copy, with the lock already released; text must lie within a single line.
    for (const std::string& line : logLines()) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

void* handled() {
    return const_cast<char*>(handledMarker);
}

server_context* startRaw(const Options& options, const server_callbacks* callbacks) {
    std::vector<const char*> argv;
    for (const auto& [name, value] : options) {
        // These pointers borrow the strings in options, laid out as name, value, name, value, then
        // a null end mark.
        argv.push_back(name.c_str());
        argv.push_back(value.c_str());
    }
    argv.push_back(nullptr);
    // Defaults are filled in on a copy, which leaves the caller's struct unchanged.
    server_callbacks given = callbacks != nullptr ? *callbacks : server_callbacks{};
    if (given.request_handler == nullptr) given.request_handler = requestHandler;
    if (given.request_may_wait == nullptr) given.request_may_wait = testHandlerMayWait;
    return server_start(argv.data(), &given);
}

Engine::Engine(Options options, bool withEphemeralPort, const server_callbacks* callbacks) {
    if (withEphemeralPort) options.emplace_back("listening_ports", "0");
    ctx_ = startRaw(options, callbacks);
    port_ = server_listening_port(ctx_);
}

Engine::~Engine() {
    stop();
}

void Engine::stop() {
    if (ctx_ != nullptr) server_stop(ctx_);
    // Makes a second stop harmless, such as the destructor's after an explicit one.
    ctx_ = nullptr;
}

int connectTo(int port, const char* fromAddress, int timeoutMs) {
    const int fd = loopback::connectLoopback(port, fromAddress);
    if (fd >= 0) loopback::setReceiveTimeout(fd, timeoutMs);
    return fd;
}

std::string readAll(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

std::string readReply(int fd) {
    std::string out;
    char c;
    while (out.find("\r\n\r\n") == std::string::npos) {
        // Reading one byte at a time stops exactly at the blank line, leaving the body unread for
        // the counted loop below.
        if (recv(fd, &c, 1, 0) != 1) return out;
        out += c;
    }
    const std::string length = headerOf(out, "Content-Length");
    size_t remaining = length.empty() ? 0 : std::stoul(length);
    char buf[4096];
    while (remaining > 0) {
        // The cap keeps a following reply on the same connection unread: for a length of 5000, the
        // first call asks for 4096 bytes and, if it gets them all, the next for 904.
        const ssize_t n = recv(fd, buf, std::min(sizeof(buf), remaining), 0);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
        remaining -= static_cast<size_t>(n);
    }
    return out;
}

std::string roundTrip(int port, const std::string& request) {
    const int fd = connectTo(port);
    if (fd < 0) return "";
    sendAll(fd, request);
    // Returns only on close, error or time-out, so a connection kept open costs the full receive
    // time-out.
    std::string reply = readAll(fd);
    close(fd);
    return reply;
}

}  // namespace enginetest
