// The sample service's simulated durations, counted in timer ticks, and its view of the shared update
// service code (host/update_service), whose records and rules it uses as its own.
#pragma once

#include "ServiceRecords.h"

namespace sample_service {

using namespace update_service;

// The timer tick in the agent; durations below are counted in ticks.
constexpr int kTickMilliseconds = 100;
constexpr int kCheckTicks = 20;
constexpr int kInstallTicks = 15;

}  // namespace sample_service
