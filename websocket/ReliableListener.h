// Process-wide registry of the reliable web socket listeners whose connections are open, and the queue of
// waiting events handed to the first listener that opens or to the client initialisation call.
// Every operation holds the registry lock for its whole work; attach calls the listener's send under it,
// so this lock always comes before a Socket's queue lock.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>

class WebSocketListener;

class Event {
  public:
    Event() = default;
    Event(std::string text, std::string secondText)
        : text(std::move(text)), secondText(std::move(secondText)) {}
    virtual ~Event() = default;

    std::string text;
    std::string secondText;
};

using EventPtr = std::shared_ptr<Event>;

class ReliableListener {
  public:
    // The single instance, created empty on first use (thread-safe) and kept until library unload.
    static std::shared_ptr<ReliableListener> getInstance();

    ReliableListener() = default;
    ReliableListener(const ReliableListener&) = delete;
    ReliableListener& operator=(const ReliableListener&) = delete;
    virtual ~ReliableListener() = default;

    // Registers an open listener; when none was registered and an event waits, hands it the first one.
    void attach(WebSocketListener* listener);
    // Removes a listener; one that is not registered is ignored.
    void detach(WebSocketListener* listener);
    // A copy of the first waiting event, removed from the queue; empty when none waits.
    EventPtr takeEvent();

    // Producer side for an embedder that keeps events for browsers not yet connected (the plug-in itself
    // adds none). Events are taken oldest first.
    void addEvent(const Event& event);
    size_t listenerCount();
    size_t eventCount();

  private:
    std::mutex lock_;
    std::deque<Event> events_;
    std::set<const WebSocketListener*> listeners_;
};
