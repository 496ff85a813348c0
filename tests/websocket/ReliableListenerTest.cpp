// The reliable-listener registry: who gets a waiting event, what detach and takeEvent do, and that only
// reliable listeners register through their connection's opening.
#include "websocket/ReliableListener.h"

#include <gtest/gtest.h>

#include "tests/websocket/RecordingSocket.h"
#include "websocket/WebSocketListener.h"

namespace {

// Pairs a listener with a recording socket as its sender, so whatever the registry passes to the
// listener can be read back from socket->sent(). The socket is declared first, so both exist when
// the constructor body binds them.
struct BoundListener {
    explicit BoundListener(bool reliable = true) : listener(std::make_shared<WebSocketListener>(reliable)) {
        listener->setSender(socket);
    }
    std::shared_ptr<RecordingSocket> socket = std::make_shared<RecordingSocket>();
    std::shared_ptr<WebSocketListener> listener;
};

TEST(ReliableListener, AttachHandsTheFirstWaitingEventOnlyToTheFirstListener) {
    ReliableListener registry;
    registry.addEvent(Event("<e>1</e>", "one"));
    registry.addEvent(Event("<e>2</e>", "two"));
    BoundListener first, second;

    // The order of these two calls decides the outcome: an event is handed over only when a
    // listener joins an empty registry, and then just one.
    registry.attach(first.listener.get());
    registry.attach(second.listener.get());

    EXPECT_EQ(first.socket->sent(), std::vector<std::string>{"<e>1</e>"});
    EXPECT_TRUE(second.socket->sent().empty());
    // Two events were queued and one was handed out, so 2 - 1 = 1 remains: "<e>2</e>" keeps
    // waiting even though a second listener attached.
    EXPECT_EQ(registry.eventCount(), 1u);
    EXPECT_EQ(registry.listenerCount(), 2u);
}

TEST(ReliableListener, AttachingTwiceRegistersOnce) {
    ReliableListener registry;
    BoundListener one;
    registry.attach(one.listener.get());
    registry.attach(one.listener.get());
    EXPECT_EQ(registry.listenerCount(), 1u);
}

TEST(ReliableListener, DetachOfAnUnknownListenerChangesNothing) {
    ReliableListener registry;
    BoundListener attached, stranger;
    registry.attach(attached.listener.get());
    registry.detach(stranger.listener.get());
    EXPECT_EQ(registry.listenerCount(), 1u);
    registry.detach(attached.listener.get());
    EXPECT_EQ(registry.listenerCount(), 0u);

    // With nobody registered any more, the next listener gets the waiting event.
    registry.addEvent(Event("<e/>", ""));
    registry.attach(stranger.listener.get());
    EXPECT_EQ(stranger.socket->sent(), std::vector<std::string>{"<e/>"});
}

TEST(ReliableListener, TakeEventReturnsTheOldestCopyOrNothing) {
    ReliableListener registry;
    // An empty queue gives a null pointer at once, so callers must check before reading the event.
    EXPECT_EQ(registry.takeEvent(), nullptr);
    registry.addEvent(Event("<a/>", "x"));
    registry.addEvent(Event("<b/>", "y"));
    const EventPtr taken = registry.takeEvent();
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(taken->text, "<a/>");
    EXPECT_EQ(taken->secondText, "x");
    // Taking removes the event from the queue: of the two added, only "<b/>" is left.
    EXPECT_EQ(registry.eventCount(), 1u);
}

TEST(ReliableListener, OnlyReliableListenersRegisterWhileOpen) {
    const auto registry = ReliableListener::getInstance();
    ASSERT_EQ(registry, ReliableListener::getInstance());
    // The instance is shared by the whole process, so the checks compare with the count found here
    // instead of assuming zero.
    const size_t before = registry->listenerCount();

    BoundListener unreliable(false);
    unreliable.listener->onOpen("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(registry->listenerCount(), before);

    BoundListener reliable(true);
    reliable.listener->onOpen("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(registry->listenerCount(), before + 1);
    // Closing takes the listener out of the shared registry, which outlives this test; one left
    // behind would break the zero count the next test requires.
    reliable.listener->onClose();
    EXPECT_EQ(registry->listenerCount(), before);
}

TEST(ReliableListener, AnUnreliableListenerDoesNotKeepTheEventFromAReliableOne) {
    const auto registry = ReliableListener::getInstance();
    ASSERT_EQ(registry->listenerCount(), 0u);
    BoundListener unreliable(false), reliable(true);
    // The unreliable listener opens first on purpose: if it registered, the reliable one would
    // come second and receive nothing.
    unreliable.listener->onOpen("");
    registry->addEvent(Event("<waiting/>", ""));
    reliable.listener->onOpen("");
    EXPECT_EQ(reliable.socket->sent(), std::vector<std::string>{"<waiting/>"});
    EXPECT_TRUE(unreliable.socket->sent().empty());
    reliable.listener->onClose();
    unreliable.listener->onClose();
}

}  // namespace
