// The listener behind /UpdateServiceProxySkeleton/allEvents.ws: forwards every update-service event
// published on the bus to its browser and queues a control event every 10 seconds from its own thread.
// Bus deliveries arrive on bus threads; the destructor unsubscribes (which waits out a delivery in
// progress) and stops and joins the keep-alive thread before any member goes away.
#pragma once

#include <memory>
#include <string>
#include <thread>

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
    void keepAliveLoop(std::stop_token stopToken);

    bool subscribed_ = false;
    std::jthread keepAlive_;
};
