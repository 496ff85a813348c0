// HCI::MessageHandler: one request's reply sink, and the calls that post a request on its own reply
// topic and wait for the answer. The bus thread stores the reply under the handler's mutex; the waiter
// checks for it under the same mutex before sleeping, so an early reply is never missed. The handlers
// that are waiting are listed so that a stopping server can end their waits; the list's lock is always
// taken before a handler's.
#include "agent/src/util/HCServiceProxy/MessageHandler.h"

#include <chrono>
#include <set>
#include <utility>

#include "MessageDispatcher.h"

namespace HCI {

namespace {

struct Waits {
    std::mutex lock;
    std::set<MessageHandler*> waiting;
    bool cancelled = false;
};

Waits& waits() {
    static Waits instance;
    return instance;
}

// Lists the handler for the length of its wait; cancels it at once when waits are cancelled.
class WaitEntry {
  public:
    explicit WaitEntry(MessageHandler* handler) : handler(handler) {
        std::lock_guard<std::mutex> guard(waits().lock);
        waits().waiting.insert(handler);
        cancelledAtStart = waits().cancelled;
    }
    ~WaitEntry() {
        std::lock_guard<std::mutex> guard(waits().lock);
        waits().waiting.erase(handler);
    }
    WaitEntry(const WaitEntry&) = delete;
    WaitEntry& operator=(const WaitEntry&) = delete;

    bool cancelledAtStart = false;

  private:
    MessageHandler* handler;
};

}  // namespace

void cancelAllWaits() {
    std::lock_guard<std::mutex> guard(waits().lock);
    waits().cancelled = true;
    for (MessageHandler* handler : waits().waiting) handler->cancelWait();
}

void allowWaits() {
    std::lock_guard<std::mutex> guard(waits().lock);
    waits().cancelled = false;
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
    std::lock_guard<std::mutex> guard(lock);
    reply = std::move(message);
    replied.notify_one();
}

void MessageHandler::cancelWait() {
    std::lock_guard<std::mutex> guard(lock);
    cancelled = true;
    replied.notify_all();
}

std::shared_ptr<LocalMessage> MessageHandler::waitForReply(int32_t timeoutSeconds) {
    const WaitEntry entry(this);
    if (entry.cancelledAtStart) cancelWait();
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
