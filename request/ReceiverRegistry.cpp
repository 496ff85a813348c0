#include "request/ReceiverRegistry.h"

ReceiverRegistry& ReceiverRegistry::getInstance() {
    static ReceiverRegistry registry;
    return registry;
}

void ReceiverRegistry::registerReceiver(RequestRoute route, MessageReceiver* receiver) {
    receivers_[static_cast<size_t>(route)].store(receiver, std::memory_order_release);
}

MessageReceiver* ReceiverRegistry::receiverOf(RequestRoute route) const {
    return receivers_[static_cast<size_t>(route)].load(std::memory_order_acquire);
}

void ReceiverRegistry::serverStarting() const {
    for (const auto& slot : receivers_) {
        if (MessageReceiver* receiver = slot.load(std::memory_order_acquire)) receiver->serverStarting();
    }
}

void ReceiverRegistry::serverStopping() const {
    for (const auto& slot : receivers_) {
        if (MessageReceiver* receiver = slot.load(std::memory_order_acquire)) receiver->serverStopping();
    }
}
