// A few recent bus messages and their outgoing forms. The bus delivers a message to its sinks close
// together in time, so the last few cover every delivery of it while others are published meanwhile; one
// that comes back after it was pushed out is only made again, never mixed up. A message is known by its
// owner (the shared count's block), which a weak reference keeps from being reused by a newer message.
#include "service_proxy/SharedEvent.h"

#include <array>
#include <mutex>
#include <optional>
#include <string>

#include "service_proxy/XMLPayload.h"

namespace {

// More than the bus threads that may deliver different messages at once.
constexpr size_t kRecent = 16;

struct Recent {
    std::weak_ptr<LocalMessage> message;
    OutgoingMessagePtr outgoing;
};

std::mutex recentLock;
std::array<Recent, kRecent> recent;
size_t nextSlot = 0;

bool sameOwner(const std::weak_ptr<LocalMessage>& known, const std::shared_ptr<LocalMessage>& message) {
    return !known.owner_before(message) && !message.owner_before(known);
}

}  // namespace

OutgoingMessagePtr sharedEventOf(const std::shared_ptr<LocalMessage>& message) {
    if (!message) return nullptr;
    {
        std::lock_guard<std::mutex> guard(recentLock);
        for (const Recent& entry : recent) {
            if (entry.outgoing && sameOwner(entry.message, message)) return entry.outgoing;
        }
    }
    // Made outside the lock; of two threads that both miss, the one that stores its form first has it used
    // by both.
    const std::optional<std::string> xml = xmlFromMessage(message);
    if (!xml) return nullptr;
    auto outgoing = std::make_shared<const OutgoingMessage>(*xml);
    std::lock_guard<std::mutex> guard(recentLock);
    for (const Recent& entry : recent) {
        if (entry.outgoing && sameOwner(entry.message, message)) return entry.outgoing;
    }
    recent[nextSlot] = Recent{message, outgoing};
    nextSlot = (nextSlot + 1) % kRecent;
    return outgoing;
}
