// The sample update service's settings: the four keys with their defaults, descriptions and the values
// each accepts. Stateless; the values in force live in ServiceState.
#pragma once

#include <map>
#include <string>

#include "ServiceRecords.h"

namespace sample_service {

// Every setting with its default value, keyed by name.
std::map<std::string, Setting> defaultSettings();
// Whether the setting accepts the value; false for an unknown key.
bool settingAccepts(const std::string& key, const std::string& value);

}  // namespace sample_service
