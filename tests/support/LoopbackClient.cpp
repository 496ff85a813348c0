// The raw loopback client: plain blocking sockets, every wait a poll with what is left of its limit.
#include "tests/support/LoopbackClient.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "tests/support/HttpText.h"

namespace testsupport {
namespace {

// Reads from a socket or pipe under a time limit and cuts the bytes into HTTP replies and web
// socket frames. A method fixes its deadline, asks poll whether something has come and only then
// calls read, so the blocking descriptor does not hold it past the limit. The larger reads of
// Client are built on readSome, which sets ended_ at the first end or error; after that it returns
// nothing without touching the socket. An empty piece therefore means either the end or a
// time-out, and ended_ tells which.
std::chrono::milliseconds leftUntil(std::chrono::steady_clock::time_point until) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
}

// Waits for fd to be readable; a signal that interrupts the wait does not end it early.
bool readable(int fd, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = leftUntil(until);
        pollfd waiting{fd, POLLIN, 0};
        // A deadline already passed becomes 0, a poll that looks once and returns; a negative
        // number would make poll wait without end.
        const int ready = ::poll(&waiting, 1, static_cast<int>(left.count() < 0 ? 0 : left.count()));
        // A hang-up or socket error also makes poll return more than 0. That counts as readable,
        // so that the read that follows reports the end.
        if (ready > 0) return true;
        if (ready == 0 || errno != EINTR || leftUntil(until).count() <= 0) return false;
    }
}

// read, not recv: the same for sockets, and it serves the pipes from child processes too.
ssize_t receive(int fd, char* buffer, size_t count) {
    ssize_t n;
    do {
        n = ::read(fd, buffer, count);
    } while (n < 0 && errno == EINTR);
    return n;
}

}  // namespace

// A failed connection does not throw: fd_ becomes -1, connected() is false, and the reads return
// empty.
Client::Client(int port, const char* source) : fd_(loopback::connectLoopback(port, source)) {}

Client::~Client() {
    close();
}

bool Client::send(const std::string& bytes) {
    // No time limit applies here: the socket blocks while the peer's window is full. A broken
    // connection gives false, not SIGPIPE.
    return loopback::sendAll(fd_, bytes);
}

void Client::shutdownWrite() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

bool Client::waitReadable(std::chrono::milliseconds limit) {
    return fd_ >= 0 && readable(fd_, limit);
}

// count must be at least 1, because a read of 0 bytes returns 0 and would be taken for the end of
// the connection.
std::string Client::readSome(size_t count, std::chrono::milliseconds limit) {
    if (ended_ || !waitReadable(limit)) return std::string();
    std::string buffer(count, '\0');
    const ssize_t n = receive(fd_, buffer.data(), count);
    if (n <= 0) {
        ended_ = true;
        return std::string();
    }
    buffer.resize(static_cast<size_t>(n));
    return buffer;
}

std::string Client::readExactly(size_t count, std::chrono::milliseconds limit) {
    std::string out;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (out.size() < count) {
        const auto left = leftUntil(until);
        if (left.count() <= 0) break;
        // Asks only for what is still lacking, so bytes after the wanted ones stay in the socket
        // for the next call.
        const std::string piece = readSome(count - out.size(), left);
        if (piece.empty()) break;
        out += piece;
    }
    return out;
}

std::string Client::readAll(std::chrono::milliseconds limit) {
    std::string out;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!ended_) {
        const auto left = leftUntil(until);
        if (left.count() <= 0) break;
        const std::string piece = readSome(65536, left);
        if (piece.empty()) break;
        out += piece;
    }
    return out;
}

std::string Client::readHead(std::chrono::milliseconds limit) {
    std::string head;
    // The limit starts anew for each byte. The size bound stops a head that has no blank line at
    // 65536 bytes.
    while (head.size() < 65536 && head.find("\r\n\r\n") == std::string::npos) {
        const std::string byte = readSome(1, limit);
        if (byte.empty()) break;
        head += byte;
    }
    return head;
}

std::string Client::readReply(std::chrono::milliseconds limit, bool bodyless) {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::string reply = readHead(limit);
    const std::string length = headerOf(reply, "Content-Length");
    // Only a complete head with both headers tells where the body ends. The length is tested for
    // emptiness before std::stoul, which throws on an empty string.
    if (headerOf(reply, "Connection") != "keep-alive" || length.empty() ||
        reply.find("\r\n\r\n") == std::string::npos)
        return reply + readAll(leftUntil(until));
    if (bodyless) return reply;
    return reply + readExactly(std::stoul(length), leftUntil(until));
}

std::optional<Client::Frame> Client::readFrame(std::chrono::milliseconds limit) {
    const std::string head = readExactly(2, limit);
    if (head.size() < 2) return std::nullopt;
    Frame frame;
    frame.first = static_cast<uint8_t>(head[0]);
    frame.masked = (head[1] & 0x80) != 0;
    uint64_t length = static_cast<uint8_t>(head[1]) & 0x7F;
    // Lengths up to 125 stand in the second byte itself; 126 announces 2 more length bytes and 127
    // announces 8, highest byte first. For the bytes 81 7E 01 00 the length is (1 << 8) | 0 = 256.
    // The cast to uint8_t keeps a byte such as 0xFF from being sign-extended over the higher bits.
    if (length >= 126) {
        const std::string extended = readExactly(length == 126 ? 2 : 8, limit);
        length = 0;
        for (const char c : extended) length = (length << 8) | static_cast<uint8_t>(c);
    }
    frame.payload = readExactly(static_cast<size_t>(length), limit);
    if (frame.payload.size() != length) return std::nullopt;
    return frame;
}

bool Client::closedByPeer(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (ended_ || fd_ < 0) return true;
        // A silent slice of 50 ms is no answer yet, so the loop goes back to test the deadline.
        if (!waitReadable(50ms)) continue;
        char buffer[4096];
        if (receive(fd_, buffer, sizeof buffer) <= 0) {
            ended_ = true;
            return true;
        }
    }
    return false;
}

void Client::reset() {
    if (fd_ < 0) return;
    // Lingering switched on with a time of 0 makes close drop unsent data and send a reset.
    linger option{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &option, sizeof option);
    close();
}

void Client::close() {
    if (fd_ >= 0) ::close(fd_);
    // With -1 stored, a second close, such as the destructor's after reset, cannot hit a
    // descriptor number that has been reused since.
    fd_ = -1;
}

// The descriptor stays open and remains the caller's to close.
std::string readUntilClosed(int fd, std::chrono::milliseconds limit) {
    std::string received;
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = leftUntil(until);
        if (left.count() <= 0 || !readable(fd, left)) break;
        char buffer[4096];
        const ssize_t n = receive(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        received.append(buffer, static_cast<size_t>(n));
    }
    return received;
}

std::string httpExchange(int port, const std::string& request, std::chrono::milliseconds limit) {
    Client client(port);
    if (!client.connected()) return "<no connection>";
    // A server that answers before the request is all sent (a head too large, say) may close while it is
    // still being sent: what it answered is read all the same.
    client.send(request);
    // rfind from position 0 matches only at the very start, so it is a prefix test for the method.
    return client.readReply(limit, request.rfind("HEAD ", 0) == 0);
}

HttpReply httpPost(int port, const std::string& path, const std::string& body,
                   std::chrono::milliseconds limit) {
    const std::string answer = httpExchange(port, postRequest(port, path, body), limit);
    return {statusOf(answer), bodyOf(answer)};
}

}  // namespace testsupport
