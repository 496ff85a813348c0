// The sample update service: answers every catalogue operation of the update service on the agent's bus
// and publishes its events, so that the agent and the plug-in show a working update centre without a
// real service attached. It keeps its state in memory for the run of the agent.
// start and stop are called from the agent's main thread; everything else runs on bus threads and on the
// service's own timer thread.
#pragma once

#include <chrono>

#include "SampleDurations.h"

// Subscribes the service to its operation topics and starts its timer thread. A second start without a
// stop does nothing.
void startSampleUpdateService();
// Unsubscribes the service and ends its timer thread; returns only when no part of it runs any more.
void stopSampleUpdateService();

// The same with a shorter timer tick, for tests that drive the service through the bus; the service's
// durations are counted in ticks (one tick is 100 milliseconds in the agent).
void startSampleUpdateService(std::chrono::milliseconds tick);
