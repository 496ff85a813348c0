// The sample service's settings: the common three and the simulated bandwidth. Stateless.
#pragma once

#include <map>
#include <string>

#include "SampleDurations.h"

namespace sample_service {

std::map<std::string, update_service::Setting> sampleSettings();

}  // namespace sample_service
