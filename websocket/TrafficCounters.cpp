// The process-wide counters' one instance.
#include "websocket/TrafficCounters.h"

TrafficCounters& TrafficCounters::getInstance() {
    static TrafficCounters counters;
    return counters;
}
