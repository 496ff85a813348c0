// The sample service's settings: its downloads are simulated, so their bandwidth is a setting.
#include "SampleSettings.h"

#include "ServiceSettings.h"

namespace sample_service {

std::map<std::string, update_service::Setting> sampleSettings() {
    auto settings = update_service::commonSettings();
    settings["downloadSpeedKBps"] = {"10000", "Download bandwidth in kilobytes per second", "100-100000"};
    return settings;
}

}  // namespace sample_service
