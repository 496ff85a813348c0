// A few recent bus messages and their outgoing forms. The bus delivers a message to its sinks close
// together in time, so the last few cover every delivery of it while others are published meanwhile; one
// that comes back after it was pushed out is only made again, never mixed up. A message is known by its
// owner (the shared count's block), which a weak reference keeps from being reused by a newer message.
#include "service_proxy/SharedEvent.h"

#include <array>
#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include "service_proxy/XMLPayload.h"

namespace {

// More than the bus threads that may deliver different messages at once.
constexpr size_t kRecent = 16;

struct Recent {
    std::weak_ptr<LocalMessage> message;
    OutgoingMessagePtr outgoing;
};

// Every bus thread asks on every delivery, and holds it for a look at a few pointers: a sleeping lock
// would put the bus threads to sleep on each other once per delivery, so waiters spin, then yield.
class RecentLock {
  public:
    void lock() {
        while (taken_.exchange(true, std::memory_order_acquire)) {
            while (taken_.load(std::memory_order_relaxed)) std::this_thread::yield();
        }
    }
    void unlock() { taken_.store(false, std::memory_order_release); }

  private:
    std::atomic<bool> taken_{false};
};

RecentLock recentLock;
std::array<Recent, kRecent> recent;
size_t nextSlot = 0;

bool sameOwner(const std::weak_ptr<LocalMessage>& known, const std::shared_ptr<LocalMessage>& message) {
    return !known.owner_before(message) && !message.owner_before(known);
}

// Caller holds recentLock.
OutgoingMessagePtr knownFormOf(const std::shared_ptr<LocalMessage>& message) {
    for (const Recent& entry : recent) {
        if (entry.outgoing && sameOwner(entry.message, message)) return entry.outgoing;
    }
    return nullptr;
}

}  // namespace

OutgoingMessagePtr sharedEventOf(const std::shared_ptr<LocalMessage>& message) {
    if (!message) return nullptr;
    {
        std::lock_guard<RecentLock> guard(recentLock);
        if (OutgoingMessagePtr known = knownFormOf(message)) return known;
    }
    // Made outside the lock; of two threads that both miss, the one that stores its form first has it used
    // by both.
    const std::optional<std::string> xml = xmlFromMessage(message);
    if (!xml) return nullptr;
    auto outgoing = std::make_shared<const OutgoingMessage>(*xml);
    // The form nearly every connection takes (a browser speaks RFC 6455, the coding is JSON) is made
    // here, once, before any loop needs it: loops framing the same event then never wait for each other.
    outgoing->frame(WebSocketProtocol::Kind::Rfc6455, true);
    std::lock_guard<RecentLock> guard(recentLock);
    if (OutgoingMessagePtr known = knownFormOf(message)) return known;
    recent[nextSlot] = Recent{message, outgoing};
    nextSlot = (nextSlot + 1) % kRecent;
    return outgoing;
}
