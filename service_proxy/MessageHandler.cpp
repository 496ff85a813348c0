// HCI::MessageHandler: one request's reply sink, and the calls that post a request on its own reply
// topic and wait for the answer. The bus thread stores the reply under the handler's mutex; the waiter
// checks for it under the same mutex before sleeping, so an early reply is never missed. The handlers
// that are waiting are listed (in one of a few lists) so that a stopping server can end their waits; a
// list's lock is always taken before a handler's.
#include "service_proxy/MessageHandler.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <utility>

#include "MessageDispatcher.h"

namespace HCI {

namespace {

// One entry per wait in progress, on the waiting thread's stack, linked into one of a few lists so that
// concurrent calls rarely meet on the same lock.
struct WaitEntry {
    MessageHandler* handler;
    WaitEntry* previous;
    WaitEntry* next;
};

struct WaitList {
    std::mutex lock;
    WaitEntry head{nullptr, &head, &head};
};

constexpr size_t kWaitLists = 16;
std::array<WaitList, kWaitLists> waitLists;
std::atomic<bool> waitsCancelled{false};

WaitList& waitListOf(const MessageHandler* handler) {
    return waitLists[(reinterpret_cast<uintptr_t>(handler) / 64) % kWaitLists];
}

// Lists the handler for the length of its wait; cancels it at once when waits are cancelled.
class ListedWait {
  public:
    explicit ListedWait(MessageHandler* handler)
        : entry{handler, nullptr, nullptr}, list(waitListOf(handler)) {
        std::lock_guard<std::mutex> guard(list.lock);
        entry.previous = list.head.previous;
        entry.next = &list.head;
        list.head.previous->next = &entry;
        list.head.previous = &entry;
        // Read under the list's lock: cancelAllWaits sets the flag before it walks the lists.
        cancelledAtStart = waitsCancelled.load();
    }
    ~ListedWait() {
        std::lock_guard<std::mutex> guard(list.lock);
        entry.previous->next = entry.next;
        entry.next->previous = entry.previous;
    }
    ListedWait(const ListedWait&) = delete;
    ListedWait& operator=(const ListedWait&) = delete;

    bool cancelledAtStart = false;

  private:
    WaitEntry entry;
    WaitList& list;
};

}  // namespace

void cancelAllWaits() {
    waitsCancelled.store(true);
    for (WaitList& list : waitLists) {
        std::lock_guard<std::mutex> guard(list.lock);
        for (WaitEntry* entry = list.head.next; entry != &list.head; entry = entry->next) {
            entry->handler->cancelWait();
        }
    }
}

void allowWaits() {
    waitsCancelled.store(false);
}

MessageHandler::MessageHandler() {
    unsubscribeOnDestroy = true;
}

MessageHandler::~MessageHandler() {
    // Done here rather than in the base: receive touches this class's members, so no delivery may be
    // running once they are destroyed.
    MessageDispatcher::getInstance()->unsubscribe(this, "");
}

void MessageHandler::receive(std::shared_ptr<LocalMessage> message) {
    {
        std::lock_guard<std::mutex> guard(lock);
        reply = std::move(message);
    }
    // Outside the lock, so the waiter does not wake only to block on it. The handler outlives this call:
    // its destructor waits for the delivery to end.
    replied.notify_one();
}

void MessageHandler::cancelWait() {
    std::lock_guard<std::mutex> guard(lock);
    cancelled = true;
    replied.notify_all();
}

std::shared_ptr<LocalMessage> MessageHandler::waitForReply(int32_t timeoutSeconds) {
    {
        // A reply that came before the wait needs no listing.
        std::lock_guard<std::mutex> guard(lock);
        if (reply) return std::exchange(reply, nullptr);
    }
    const ListedWait listed(this);
    if (listed.cancelledAtStart) cancelWait();
    std::unique_lock<std::mutex> guard(lock);
    // The predicate makes a spurious wake-up go back to sleep instead of passing for a time-out.
    const auto hasReply = [this] { return reply != nullptr || cancelled; };
    if (timeoutSeconds == WAIT_FOREVER) {
        replied.wait(guard, hasReply);
    } else {
        const auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(timeoutSeconds);
        replied.wait_until(guard, deadline, hasReply);
    }
    return std::exchange(reply, nullptr);
}

std::shared_ptr<MessageHandler> postRequest(std::string targetTopic, std::string operation,
                                            std::shared_ptr<ISerializable> payload, UUId correlationId) {
    const UUId replyId;
    CommonMessageProperties header;
    header.messageType = std::move(operation);
    header.priority = 0;
    header.replyTopic = "target://" + replyId.getValue();
    header.targetTopic = std::move(targetTopic);
    header.correlationId = correlationId;

    auto message = std::make_shared<LocalMessage>(header);
    message->setPayload(std::move(payload));

    auto handler = std::make_shared<MessageHandler>();
    // Subscribed before the request leaves, so the reply cannot arrive before anyone listens.
    MessageDispatcher::getInstance()->subscribe(handler.get(), header.replyTopic);
    MessageDispatcher::getInstance()->send(message);
    return handler;
}

std::shared_ptr<LocalMessage> sendAndWait(std::string targetTopic, std::string operation,
                                          std::shared_ptr<ISerializable> payload, int32_t timeoutSeconds,
                                          UUId correlationId) {
    std::shared_ptr<MessageHandler> handler =
        postRequest(std::move(targetTopic), std::move(operation), std::move(payload), correlationId);
    std::shared_ptr<LocalMessage> reply = handler->waitForReply(timeoutSeconds);
    handler.reset();
    return reply;
}

}  // namespace HCI
