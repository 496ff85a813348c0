// The listener behind /UpdateServiceProxySkeleton/allEvents.ws: forwards every update-service event
// published on the bus to its browser and gets a control event every 10 seconds from the shared
// ControlEventTimer. Bus deliveries arrive on bus threads, control events on the timer's thread; the
// destructor unsubscribes and deregisters (each waits out a call in progress) before any member goes.
#pragma once

#include <memory>
#include <string>

#include "IMessageSink.h"
#include "websocket/WebSocketListener.h"

class HCServiceProxyWebSocketListener : public WebSocketListener, public IMessageSink {
  public:
    static constexpr const char* kEventTopicPattern = "event:/OrvikUpdater/UpdateServiceProxySkeleton/v0_7/*";
    static constexpr const char* kControlEvent = "<Event><Type>Control</Type></Event>";

    explicit HCServiceProxyWebSocketListener(bool reliable);
    ~HCServiceProxyWebSocketListener() override;

    void onOpen(const std::string& request) override;
    void onClose() override;
    void onSenderChanged(MessageSenderPtr previous, MessageSenderPtr next) override;
    void receive(std::shared_ptr<LocalMessage> message) override;

  private:
    bool subscribed_ = false;
};
