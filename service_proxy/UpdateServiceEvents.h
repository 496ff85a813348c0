// The plug-in's one subscription to the update service's events: a single sink on the agent's bus for the
// event topic pattern, from the component's start to its stop. Each event's XML becomes one outgoing
// message, framed once in the form nearly every connection takes, and is posted once to each web socket
// loop, which writes it to its connections that take events. The bus hands one sink its messages in
// publish order, one at a time, so every connection gets the events in that order. subscribe and
// unsubscribe run on the agent's thread; receive on a bus thread.
#pragma once

#include <memory>
#include <mutex>

#include "IMessageSink.h"

class UpdateServiceEvents : public IMessageSink {
  public:
    static constexpr const char* kEventTopicPattern = "event:/OrvikUpdater/UpdateServiceProxySkeleton/v0_7/*";

    // The process-wide subscription, alive from its first use to library unload.
    static UpdateServiceEvents& getInstance();

    UpdateServiceEvents() = default;
    // Unsubscribes, should stop not have: no delivery may run into the unloaded library.
    ~UpdateServiceEvents() override;
    UpdateServiceEvents(const UpdateServiceEvents&) = delete;
    UpdateServiceEvents& operator=(const UpdateServiceEvents&) = delete;

    // Subscribes the pattern once (nothing when the agent has no bus, or when it is subscribed already).
    void subscribe();
    // Ends the subscription; returns once no delivery to it is in progress.
    void unsubscribe();
    bool isSubscribed();

    void receive(std::shared_ptr<LocalMessage> message) override;

  private:
    std::mutex lock_;  // guards subscribed_, and orders subscribe and unsubscribe
    bool subscribed_ = false;
};
