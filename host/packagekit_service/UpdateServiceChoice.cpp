// The choice of update service. auto asks the system bus (the usual one, or DBUS_SYSTEM_BUS_ADDRESS)
// whether PackageKit owns its name or can be activated, so that an agent on a machine without a system
// bus or without PackageKit runs the sample service as before.
#include "UpdateServiceChoice.h"

#include <systemd/sd-bus.h>

#include <cstdlib>
#include <cstring>

#include "Logger.h"
#include "PackageKitBus.h"
#include "PackageKitUpdateService.h"
#include "SampleUpdateService.h"

namespace {

// Only for the wording of log lines: sd_bus_open_system reads the same variable itself when it
// connects. A variable that is set but empty counts as unset here.
std::string systemBusName() {
    const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    return address != nullptr && *address != '\0' ? std::string("the system bus at ") + address
                                                  : std::string("the system bus");
}

// Whether PackageKit can serve, and why in words.
bool packageKitAnswers(std::string& why) {
    // The connection exists only to ask the two questions below. It is opened and released within
    // this call, whichever way they are answered.
    sd_bus* bus = nullptr;
    const int result = sd_bus_open_system(&bus);
    // sd-bus returns a negative errno value, so -2 becomes strerror(2), "No such file or
    // directory". This way out is an ordinary answer of no, with why filled for the log.
    if (result < 0) {
        why = systemBusName() + " cannot be reached (" + strerror(-result) + ")";
        return false;
    }
    bool answers = false;
    // A present owner is asked for first. Activation matters only when nobody owns the name, and
    // it counts as an answer too, because the bus can start PackageKit on demand.
    if (!packagekit_service::packageKitOwner(bus).empty()) {
        why = "PackageKit answers on " + systemBusName();
        answers = true;
    } else if (packagekit_service::packageKitActivatable(bus)) {
        why = "PackageKit can be activated on " + systemBusName();
        answers = true;
    } else {
        why = "PackageKit neither answers on " + systemBusName() + " nor can be activated there";
    }
    sd_bus_flush_close_unref(bus);
    return answers;
}

}  // namespace

// Setting running_ to None makes a second call do nothing, so an explicit stop followed by the
// destructor ends the service once. A moved-from run is None as well and stops nothing.
void UpdateServiceRun::stop() {
    if (running_ == UpdateServiceKind::PackageKit) stopPackageKitUpdateService();
    if (running_ == UpdateServiceKind::Sample) stopSampleUpdateService();
    running_ = UpdateServiceKind::None;
}

// The caller must keep the returned object for as long as the service should run: dropping it runs
// the destructor, which stops the service at once.
UpdateServiceRun startUpdateService(UpdateServiceKind wanted, const std::string& stateFolder) {
    Logger* log = Logger::getDefaultInstance();
    switch (wanted) {
        case UpdateServiceKind::None:
            log->logLevel5("pserver-agent: no update service runs (--no-sample-service)");
            return UpdateServiceRun();
        case UpdateServiceKind::Sample:
            log->logLevel5("pserver-agent: update service: the sample service (--update-service sample)");
            startSampleUpdateService();
            return UpdateServiceRun(UpdateServiceKind::Sample);
        case UpdateServiceKind::PackageKit:
            log->logLevel5("pserver-agent: update service: PackageKit (--update-service packagekit)");
            startPackageKitUpdateService(stateFolder);
            return UpdateServiceRun(UpdateServiceKind::PackageKit);
        // Auto alone leaves the switch; the fixed kinds return above without asking the system bus
        // anything.
        case UpdateServiceKind::Auto:
            break;
    }
    std::string why;
    if (packageKitAnswers(why)) {
        log->logLevel5("pserver-agent: update service: PackageKit, because " + why);
        startPackageKitUpdateService(stateFolder);
        return UpdateServiceRun(UpdateServiceKind::PackageKit);
    }
    log->logLevel5("pserver-agent: update service: the sample service, because " + why);
    startSampleUpdateService();
    return UpdateServiceRun(UpdateServiceKind::Sample);
}
