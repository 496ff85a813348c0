// The update services' side of the agent's bus: the topics of the catalogue's operations and events,
// the subscription to every operation of the table, the reply to a request and the events a change
// publishes. Stateless; any thread may call, the bus never calls a sink from inside send.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "IMessageSink.h"
#include "LocalMessage.h"
#include "ServiceRecords.h"

namespace update_service {

// Subscribes sink to the target topic of every operation of the table.
void subscribeOperations(IMessageSink* sink);
// The operation the request's target topic names; empty for any other topic.
std::string operationOf(const LocalMessage& request);
// Sends the reply ("SUCCESS" or "ERROR") to the request's reply topic with its correlation id.
void sendReply(const LocalMessage& request, const ServiceReply& reply);
// Publishes each event under the service's event topic, in order.
void publishEvents(const std::vector<ServiceEvent>& events);

}  // namespace update_service
