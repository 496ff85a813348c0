// The reliability tests' update service on the bus, and the raw web socket clients of the trials.
#include "ReliabilitySupport.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "MessageDispatcher.h"
#include "service_proxy/XMLPayload.h"

namespace reliability {

const char* const kEventsPath = "/UpdateServiceProxySkeleton/allEvents.ws";

namespace {

const std::string kServiceTopics = "target:/OrvikUpdater/UpdateServiceProxySkeleton/v0_7/*";
// publishEvent appends the event's name to this prefix, so the slash at the end must stay.
const std::string kEventTopic = "event:/OrvikUpdater/UpdateServiceProxySkeleton/v0_7/";

// A payload that yields no XML becomes an empty string, so the reply then carries an empty echo
// element instead of failing.
std::string requestXml(const LocalMessage& message) {
    return xmlFromPayload(message.getPayload()).value_or("");
}

}  // namespace

BusService::BusService() {
    MessageDispatcher::getInstance()->subscribe(this, kServiceTopics);
}

BusService::~BusService() {
    MessageDispatcher::getInstance()->unsubscribe(this, "");
}

// Switches only deliveries still to come: requests already held stay held, unanswered, until
// takeHeld hands them out.
void BusService::holdAll(bool on) {
    std::lock_guard<std::mutex> guard(lock);
    hold = on;
}

// Requests held before the call count too, as the condition is checked before the first wait.
// False when the limit passes with fewer than count held.
bool BusService::waitForHeld(size_t count, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> guard(lock);
    return arrived.wait_for(guard, limit, [&] { return held.size() >= count; });
}

// Leaves the list empty, so a later waitForHeld counts from zero. Holding itself stays on, and
// answering what was taken is up to the caller, with replyTo.
std::vector<std::shared_ptr<LocalMessage>> BusService::takeHeld() {
    std::lock_guard<std::mutex> guard(lock);
    return std::exchange(held, {});
}

// Counts the requests that receive answered itself; held ones are not in it, even once a test has
// replied to them.
size_t BusService::answered() {
    std::lock_guard<std::mutex> guard(lock);
    return answered_;
}

std::shared_ptr<LocalMessage> BusService::replyTo(const LocalMessage& request) {
    CommonMessageProperties properties;
    properties.messageType = "SUCCESS";
    properties.targetTopic = request.getReplyTopic();
    properties.correlationId = request.getCorrelationId();
    auto reply = std::make_shared<LocalMessage>(properties);
    reply->setPayload(
        std::make_shared<XMLPayload>("<Response><echo>" + requestXml(request) + "</echo></Response>"));
    return reply;
}

void BusService::receive(std::shared_ptr<LocalMessage> message) {
    std::unique_lock<std::mutex> guard(lock);
    if (hold) {
        held.push_back(std::move(message));
        arrived.notify_all();
        return;
    }
    // Counted before the reply goes out, so whoever has seen the reply also finds it in
    // answered().
    ++answered_;
    // The bus is called without the lock, so a delivery it causes can enter this service again
    // without a deadlock. The message is still valid here, being moved from only in the branch
    // that holds it.
    guard.unlock();
    MessageDispatcher::getInstance()->send(replyTo(*message));
}

void publishEvent(const std::string& name, const std::string& xml) {
    CommonMessageProperties properties;
    properties.messageType = "EVENT";
    properties.targetTopic = kEventTopic + name;
    auto message = std::make_shared<LocalMessage>(properties);
    message->setPayload(std::make_shared<XMLPayload>(xml));
    MessageDispatcher::getInstance()->send(message);
}

// The fixed text takes 58 bytes: sequence 7 with padding 100 gives 58 + 1 + 100 = 159.
std::string eventXml(int sequence, size_t padding) {
    return "<Event><Type>Progress</Type><Seq>" + std::to_string(sequence) + "</Seq><Pad>" +
           std::string(padding, 'p') + "</Pad></Event>";
}

int openRawEvents(int port, const std::string& origin, int receiveBuffer) {
    const int fd = loopback::connectLoopback(port, nullptr, receiveBuffer);
    if (fd < 0) return -1;
    // Applies to each recv, not to the head as a whole, and stays set on the descriptor that is
    // returned.
    loopback::setReceiveTimeout(fd, 3000);
    std::string head;
    char c;
    if (loopback::sendAll(fd, upgradeRequest(kEventsPath, origin))) {
        while (head.size() < 4096 && head.find("\r\n\r\n") == std::string::npos && recv(fd, &c, 1, 0) == 1)
            head.push_back(c);
    }
    // A failed send, a time-out and an early end all arrive here with a head that does not match,
    // so this one check closes the descriptor for each of them.
    if (head.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

Drained drainUntilEnd(int fd, std::chrono::milliseconds limit) {
    Drained drained;
    // Short, so that a quiet connection still lets the loop look at the clock: the limit is
    // overrun by about 200 ms at most.
    loopback::setReceiveTimeout(fd, 200);
    const auto until = std::chrono::steady_clock::now() + limit;
    char buffer[65536];
    while (std::chrono::steady_clock::now() < until) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            // A time-out or an interrupted call matches neither branch and just reads again; other
            // errors, such as a reset, count as the end. The descriptor stays open for the caller
            // to close.
            drained.bytes.append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            drained.ended = true;
            break;
        }
    }
    return drained;
}

std::string screenedCallHead(int port, size_t length) {
    return testsupport::request(
        "POST", "/UpdateServiceProxySkeleton/init.svc",
        "Host: 127.0.0.1:" + std::to_string(port) + "\r\nReferer: " + referer(port) +
            "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
            std::to_string(length) + "\r\n");
}

int upgradeStatus(int fd, const std::string& origin, int limitMs) {
    loopback::setReceiveTimeout(fd, limitMs);
    if (!loopback::sendAll(fd, upgradeRequest(kEventsPath, origin))) return 0;
    std::string head;
    char c;
    while (head.size() < 4096 && head.find("\r\n\r\n") == std::string::npos && recv(fd, &c, 1, 0) == 1)
        head.push_back(c);
    return head.find("\r\n\r\n") == std::string::npos ? 0 : statusOf(head);
}

}  // namespace reliability
