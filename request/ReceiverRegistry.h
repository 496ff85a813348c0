// The receiver of each request route. The plug-in registers them at start, as it registers the listener
// factories with WebSocketManager, so that the front routes to receivers it does not know by type.
// registerReceiver runs on the host's thread before the server starts (or after it stopped); receiverOf
// runs on every engine worker. Each slot is an atomic pointer: the workers are created by the server's
// start, after the registrations, and even a registration made while requests run is seen whole or not
// at all (a request then meets the old receiver or none, never a torn one).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>

#include "request/MessageReceiver.h"
#include "request/RequestRoute.h"

class ReceiverRegistry {
  public:
    // The process-wide instance, alive from library load to unload.
    static ReceiverRegistry& getInstance();

    ReceiverRegistry() = default;
    ReceiverRegistry(const ReceiverRegistry&) = delete;
    ReceiverRegistry& operator=(const ReceiverRegistry&) = delete;

    // The receiver of the route from now on, in place of any earlier one; null leaves the route without a
    // receiver. The receiver must outlive every request and the next stop (they are process-wide).
    void registerReceiver(RequestRoute route, MessageReceiver* receiver);
    // The route's receiver; null when none is registered.
    MessageReceiver* receiverOf(RequestRoute route) const;

    // The server's start and stop, passed to the receiver of each route in turn.
    void serverStarting() const;
    void serverStopping() const;

  private:
    static constexpr size_t kRoutes = static_cast<size_t>(RequestRoute::Resources) + 1;

    std::array<std::atomic<MessageReceiver*>, kRoutes> receivers_{};
};
