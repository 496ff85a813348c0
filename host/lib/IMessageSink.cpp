// The sink base's destructor: a sink that asked for it is taken off the bus before it goes away, so that
// no delivery can reach freed memory.
#include "IMessageSink.h"

#include "MessageDispatcher.h"

IMessageSink::~IMessageSink() {
    if (unsubscribeOnDestroy) {
        if (MessageDispatcher* bus = MessageDispatcher::getInstance()) bus->unsubscribe(this, "");
    }
}
