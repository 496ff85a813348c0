// The agent's publish/subscribe bus. Delivery is asynchronous on the bus's own threads; a topic is matched
// exactly, or by prefix when the subscription ends in "*". Deliveries to one sink keep publish order.
// send, subscribe and unsubscribe may be called from any thread, also from inside a delivery.
#pragma once

#include "AgentHostApi.h"

#include <memory>
#include <string>

class IMessageSink;
class LocalMessage;

class AGENTHOST_API MessageDispatcher {
  public:
    // The process-wide bus, created on first use.
    static MessageDispatcher* getInstance();

    virtual ~MessageDispatcher() = default;

    virtual void send(std::shared_ptr<LocalMessage> message) = 0;
    virtual void subscribe(IMessageSink* sink, const std::string& topic) = 0;
    // The empty topic means every topic of that sink. Returns only when no delivery to the sink is in
    // progress on another thread (a sink unsubscribing from inside its own delivery does not wait for
    // itself).
    virtual void unsubscribe(IMessageSink* sink, const std::string& topic) = 0;

    // Host side: waits until every message sent so far has been delivered (or the time-out passed).
    virtual bool drain(int timeoutMilliseconds) = 0;
};
