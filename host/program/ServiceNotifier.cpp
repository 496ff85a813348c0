// sd_notify calls for the systemd user unit. A failed notification is not fatal: the agent serves the
// same whether or not the service manager heard it.
#include "ServiceNotifier.h"

#include <systemd/sd-daemon.h>

void notifyServing(const std::string& address) {
    const std::string state = "READY=1\nSTATUS=Serving " + address;
    sd_notify(0, state.c_str());
}

void notifyStopping() {
    sd_notify(0, "STOPPING=1\nSTATUS=Stopping");
}

void notifyStatus(const std::string& line) {
    sd_notify(0, ("STATUS=" + line).c_str());
}
