// The bus's receiver interface. receive() is called on the bus's own threads between subscribe and
// unsubscribe. A sink that sets unsubscribeOnDestroy is unsubscribed from every topic when the base part
// is destroyed; a sink whose receive() touches derived state must unsubscribe in its own destructor.
#pragma once

#include "AgentHostApi.h"

#include <memory>

class LocalMessage;

class AGENTHOST_API IMessageSink {
  public:
    bool unsubscribeOnDestroy = false;

    virtual ~IMessageSink();
    virtual void receive(std::shared_ptr<LocalMessage> message) = 0;
};
