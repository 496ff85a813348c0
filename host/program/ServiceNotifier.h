// Tells the service manager how the agent stands, through libsystemd's sd_notify: ready (with the address
// in the status line) once the port is bound, stopping at the start of a stop. Without NOTIFY_SOCKET in
// the environment (not started by systemd as Type=notify) each call does nothing. Main thread.
#pragma once

#include <string>

void notifyServing(const std::string& address);
void notifyStopping();
// STATUS=line, while the agent serves (any thread: sd_notify opens its own socket for each call).
void notifyStatus(const std::string& line);
