// A few recent bus messages and their outgoing forms. The bus delivers a message to its sinks close
// together in time, so the last few cover every delivery of it while others are published meanwhile; one
// that comes back after it was pushed out is only made again, never mixed up. A message is known by its
// owner (the shared count's block), which a weak reference keeps from being reused by a newer message.
//
// Each bus thread delivers one event to hundreds of listeners in a row, so before the shared table it
// looks in a slot of its own (given to it the first time it asks) holding the last message it asked
// about: the hundreds of asks of one thread touch only its own slot's lock, and the bus threads never
// meet on a lock per delivery.
#include "service_proxy/SharedEvent.h"

#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "service_proxy/XMLPayload.h"

namespace {

// More than the bus threads that may deliver different messages at once.
constexpr size_t kRecent = 16;
// Slots for the threads' last messages: enough that a few bus threads rarely share one.
constexpr size_t kThreadSlots = 64;

struct Recent {
    std::weak_ptr<LocalMessage> message;
    OutgoingMessagePtr outgoing;
};

// One cache line each, so that threads writing their own slots do not slow each other.
struct alignas(64) ThreadSlot {
    std::mutex lock;
    Recent last;
};

// Taken only when a thread meets a message new to it, about once per bus thread per event, but then by
// all of them at once: waiters spin, then yield, rather than sleep and be woken while the event waits.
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
std::array<ThreadSlot, kThreadSlots> threadSlots;

bool sameOwner(const std::weak_ptr<LocalMessage>& known, const std::shared_ptr<LocalMessage>& message) {
    return !known.owner_before(message) && !message.owner_before(known);
}

// Caller holds recentLock.
OutgoingMessagePtr knownFormOf(const std::shared_ptr<LocalMessage>& message) {
    // Newest first: the message asked for is nearly always the one filed last.
    for (size_t back = 1; back <= kRecent; ++back) {
        const Recent& entry = recent[(nextSlot + kRecent - back) % kRecent];
        if (entry.outgoing && sameOwner(entry.message, message)) return entry.outgoing;
    }
    return nullptr;
}

// The form every thread uses: the one filed first, or this one when none was.
OutgoingMessagePtr sharedFormOf(const std::shared_ptr<LocalMessage>& message) {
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

// Each thread takes the next slot the first time it asks, so that the bus threads have one each (past
// kThreadSlots threads, slots are shared and only then does their lock ever wait). Picking slots by a
// hash of the thread id let two of four bus threads land on one slot about one start in ten, and those
// two then met on its lock on every delivery. A plain number per thread: no destructor runs for it at
// thread exit, which the bus threads reach after this library may be gone.
std::atomic<size_t> slotsGiven{0};
thread_local size_t slotOfThread = kThreadSlots;

ThreadSlot& slotOfThisThread() {
    if (slotOfThread == kThreadSlots) slotOfThread = slotsGiven.fetch_add(1) % kThreadSlots;
    return threadSlots[slotOfThread];
}

}  // namespace

OutgoingMessagePtr sharedEventOf(const std::shared_ptr<LocalMessage>& message) {
    if (!message) return nullptr;
    ThreadSlot& mine = slotOfThisThread();
    {
        std::lock_guard<std::mutex> guard(mine.lock);
        if (mine.last.outgoing && sameOwner(mine.last.message, message)) return mine.last.outgoing;
    }
    OutgoingMessagePtr outgoing = sharedFormOf(message);
    if (!outgoing) return nullptr;
    std::lock_guard<std::mutex> guard(mine.lock);
    mine.last = Recent{message, outgoing};
    return outgoing;
}
