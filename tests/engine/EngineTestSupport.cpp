// The test stand-in for the program's front: the engine's request_handler is defined here, so engine
// tests run the real engine without the rest of the program. Also the test's engine starter, its HTTP
// clients and temporary document roots.
#include "tests/engine/EngineTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <shared_mutex>

#include "engine/server.h"

namespace {

std::shared_mutex handlerLock;
enginetest::Handler currentHandler;
std::mutex logLock;
std::vector<std::string> logged;
const char handledMarker[] = "OK";

}  // namespace

void* request_handler(int32_t event, client_connection* connection, request_details* request) {
    if (event == EVENT_LOG && request != nullptr && request->log_message != nullptr) {
        std::lock_guard<std::mutex> guard(logLock);
        logged.emplace_back(request->log_message);
    }
    std::shared_lock<std::shared_mutex> guard(handlerLock);
    return currentHandler ? currentHandler(event, connection, request) : nullptr;
}

namespace enginetest {

void setHandler(Handler handler) {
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
    for (const std::string& line : logLines()) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

void* handled() {
    return const_cast<char*>(handledMarker);
}

server_context* startRaw(const Options& options) {
    std::vector<const char*> argv;
    for (const auto& [name, value] : options) {
        argv.push_back(name.c_str());
        argv.push_back(value.c_str());
    }
    argv.push_back(nullptr);
    return server_start(argv.data());
}

Engine::Engine(Options options, bool withEphemeralPort) {
    if (withEphemeralPort) options.emplace_back("listening_ports", "0");
    ctx_ = startRaw(options);
    port_ = server_listening_port(ctx_);
}

Engine::~Engine() {
    stop();
}

void Engine::stop() {
    if (ctx_ != nullptr) server_stop(ctx_);
    ctx_ = nullptr;
}

int connectTo(int port, const char* fromAddress, int timeoutMs) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    if (fromAddress != nullptr) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, fromAddress, &local.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
            close(fd);
            return -1;
        }
    }
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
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
        if (recv(fd, &c, 1, 0) != 1) return out;
        out += c;
    }
    const std::string length = headerOf(out, "Content-Length");
    size_t remaining = length.empty() ? 0 : std::stoul(length);
    char buf[4096];
    while (remaining > 0) {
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
    std::string reply = readAll(fd);
    close(fd);
    return reply;
}

int statusOf(const std::string& reply) {
    if (reply.compare(0, 9, "HTTP/1.1 ") != 0 || reply.size() < 12) return -1;
    return std::atoi(reply.substr(9, 3).c_str());
}

std::string headerOf(const std::string& reply, const std::string& name) {
    const size_t headEnd = reply.find("\r\n\r\n");
    const std::string head = reply.substr(0, headEnd);
    const std::string key = "\r\n" + name + ": ";
    const size_t at = head.find(key);
    if (at == std::string::npos) return "";
    const size_t start = at + key.size();
    return head.substr(start, head.find("\r\n", start) - start);
}

std::string bodyOf(const std::string& reply) {
    const size_t headEnd = reply.find("\r\n\r\n");
    return headEnd == std::string::npos ? "" : reply.substr(headEnd + 4);
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "engine-test-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void TempDir::write(const std::string& relative, const std::string& content) const {
    std::ofstream(path_ + "/" + relative, std::ios::binary) << content;
}

void TempDir::mkdir(const std::string& relative) const {
    std::filesystem::create_directories(path_ + "/" + relative);
}

}  // namespace enginetest
