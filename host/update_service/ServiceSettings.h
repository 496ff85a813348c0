// The settings every update service offers (autoCheck, checkIntervalHours, installMode) with their
// defaults, descriptions and the values each accepts; a service adds its own. Stateless; the values in
// force live in ServiceState.
#pragma once

#include <map>
#include <string>

#include "ServiceRecords.h"

namespace update_service {

// The common settings with their default values, keyed by name.
std::map<std::string, Setting> commonSettings();
// Whether the setting accepts the value, by its "allowed" text.
bool settingAccepts(const Setting& setting, const std::string& value);

}  // namespace update_service
