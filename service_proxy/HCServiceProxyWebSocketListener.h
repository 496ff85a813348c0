// The listener behind /UpdateServiceProxySkeleton/allEvents.ws: forwards every update-service event
// published on the bus to its browser, and has its connection send a control event every 10 seconds
// (a timer of the web socket loop that serves it). Bus deliveries arrive on bus threads; the destructor
// unsubscribes (which waits out a delivery in progress) before any member goes.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "IMessageSink.h"
#include "websocket/WebSocketListener.h"

class HCServiceProxyWebSocketListener : public WebSocketListener, public IMessageSink {
  public:
    static constexpr const char* kEventTopicPattern = "event:/OrvikUpdater/UpdateServiceProxySkeleton/v0_7/*";
    static constexpr const char* kControlEvent = "<Event><Type>Control</Type></Event>";
    static constexpr std::chrono::seconds kControlPeriod{10};

    explicit HCServiceProxyWebSocketListener(bool reliable);
    ~HCServiceProxyWebSocketListener() override;

    void onOpen(const std::string& request) override;
    void onClose() override;
    void onSenderChanged(MessageSenderPtr previous, MessageSenderPtr next) override;
    void receive(std::shared_ptr<LocalMessage> message) override;

  private:
    bool subscribed_ = false;
};
