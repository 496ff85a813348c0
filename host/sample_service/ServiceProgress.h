// The sample update service's timer rule: one tick moves the running check, downloads and installs on,
// and starts an automatic check when one is due. Called from the service's timer thread under the bus
// side's mutex.
#pragma once

#include <vector>

#include "SampleDurations.h"
#include "ServiceState.h"

namespace sample_service {

// Advances everything that runs by one tick; the events it causes are appended to events.
void advanceOneTick(ServiceState& state, std::vector<ServiceEvent>& events);

}  // namespace sample_service
