// The settings every update service offers and what each accepts. The "allowed" text is the one statement
// of what a setting takes: the service checks values against it, and the interface reads it from the
// setting's reply to check a field before it sends anything. Stateless.
#include "ServiceSettings.h"

#include "ServiceText.h"

namespace update_service {

std::map<std::string, Setting> commonSettings() {
    return {
        {"autoCheck", {"true", "Check for updates automatically", "true,false"}},
        {"checkIntervalHours", {"24", "Hours between automatic checks", "1-168"}},
        {"installMode",
         {"manual", "Install downloaded updates automatically or when asked", "manual,automatic"}},
    };
}

// "low-high" is a range of whole numbers; anything else a list of the accepted values.
bool settingAccepts(const Setting& setting, const std::string& value) {
    const std::string& allowed = setting.allowed;
    const auto dash = allowed.find('-');
    long long low = 0, high = 0;
    if (dash != std::string::npos && parseWholeNumber(allowed.substr(0, dash), low) &&
        parseWholeNumber(allowed.substr(dash + 1), high)) {
        return numberInRange(value, low, high);
    }
    for (const std::string& accepted : splitList(allowed)) {
        if (value == accepted) return true;
    }
    return false;
}

}  // namespace update_service
