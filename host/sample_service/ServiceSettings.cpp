// The sample update service's settings and what each accepts. The "allowed" texts tell the person who
// gave a wrong value what would do; settingAccepts is the same rule as a check. Stateless.
#include "ServiceSettings.h"

#include "ServiceText.h"

namespace sample_service {

std::map<std::string, Setting> defaultSettings() {
    return {
        {"autoCheck", {"true", "Check for updates automatically", "true,false"}},
        {"checkIntervalHours", {"24", "Hours between automatic checks", "1-168"}},
        {"installMode",
         {"manual", "Install downloaded updates automatically or when asked", "manual,automatic"}},
        {"downloadSpeedKBps", {"10000", "Download bandwidth in kilobytes per second", "100-100000"}},
    };
}

bool settingAccepts(const std::string& key, const std::string& value) {
    if (key == "autoCheck") return value == "true" || value == "false";
    if (key == "checkIntervalHours") return numberInRange(value, 1, 168);
    if (key == "installMode") return value == "manual" || value == "automatic";
    if (key == "downloadSpeedKBps") return numberInRange(value, 100, 100000);
    return false;
}

}  // namespace sample_service
