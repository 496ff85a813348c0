// The reliable-listener registry. One lock guards the listener set and the event queue; nothing is ever
// called through the set, it only counts who is open.
#include "websocket/ReliableListener.h"

#include "websocket/WebSocketListener.h"

std::shared_ptr<ReliableListener> ReliableListener::getInstance() {
    static const std::shared_ptr<ReliableListener> instance = std::make_shared<ReliableListener>();
    return instance;
}

void ReliableListener::attach(WebSocketListener* listener) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!events_.empty() && listeners_.empty()) {
        listener->send(events_.front().text);
        events_.pop_front();
    }
    listeners_.insert(listener);
}

void ReliableListener::detach(WebSocketListener* listener) {
    std::lock_guard<std::mutex> guard(lock_);
    listeners_.erase(listener);
}

EventPtr ReliableListener::takeEvent() {
    std::lock_guard<std::mutex> guard(lock_);
    if (events_.empty()) return nullptr;
    auto event = std::make_shared<Event>(events_.front());
    events_.pop_front();
    return event;
}

void ReliableListener::addEvent(const Event& event) {
    std::lock_guard<std::mutex> guard(lock_);
    events_.push_back(event);
}

size_t ReliableListener::listenerCount() {
    std::lock_guard<std::mutex> guard(lock_);
    return listeners_.size();
}

size_t ReliableListener::eventCount() {
    std::lock_guard<std::mutex> guard(lock_);
    return events_.size();
}
