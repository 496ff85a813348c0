// The PackageKit update service: answers every catalogue operation of the update service on the agent's
// bus from the machine's real updates, by PackageKit on the system bus (the usual one, or the one
// DBUS_SYSTEM_BUS_ADDRESS names). start and stop are called from the agent's main thread; everything
// else runs on bus threads and on the service's own D-Bus thread.
#pragma once

#include <string>

// Subscribes the service and starts its D-Bus thread. stateFolder holds what the agent keeps for it
// (hidden updates, reminder, settings, its own actions). A second start without a stop does nothing.
void startPackageKitUpdateService(const std::string& stateFolder);
// Unsubscribes the service and ends its thread; returns only when no part of it runs any more.
void stopPackageKitUpdateService();
