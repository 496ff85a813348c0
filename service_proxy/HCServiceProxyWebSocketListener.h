// The listener behind /UpdateServiceProxySkeleton/allEvents.ws: its connection takes the update service's
// events, which the plug-in's one subscription (UpdateServiceEvents) posts to the web socket loops, and
// sends a control event every 10 seconds (a timer of the loop that serves it). Holds no subscription of
// its own; called on the worker that binds it and on the loop that serves its connection.
#pragma once

#include <chrono>
#include <string>

#include "websocket/WebSocketListener.h"

class HCServiceProxyWebSocketListener : public WebSocketListener {
  public:
    static constexpr const char* kControlEvent = "<Event><Type>Control</Type></Event>";
    static constexpr std::chrono::seconds kControlPeriod{10};

    explicit HCServiceProxyWebSocketListener(bool reliable);
    ~HCServiceProxyWebSocketListener() override;

    void onOpen(const std::string& request) override;
    void onClose() override;
    void onSenderChanged(MessageSenderPtr previous, MessageSenderPtr next) override;
    bool takesEvents() const override { return true; }
};
