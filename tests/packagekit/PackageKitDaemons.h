// Test fixture: a real PackageKit on a private system bus. dbus-daemon with this folder's system-type
// configuration, polkitd and packagekitd with a given backend (Debian's dummy, or pserver_test, this
// folder's TestBackend.c), each a child of this process and each stopped by the fixture that started it.
// PackageKit's library, cache and backend folders are temporary folders mounted over Debian's in a mount
// namespace of this process's own, so that a run changes nothing on the machine. Needs root; sets
// DBUS_SYSTEM_BUS_ADDRESS in this process's environment, so that agents started by the test inherit it.
// One thread.
#pragma once

#include <sys/types.h>

#include <string>

#include "tests/support/TemporaryFolder.h"

namespace pktest {

class PackageKitDaemons {
  public:
    explicit PackageKitDaemons(std::string backend = "dummy");
    ~PackageKitDaemons();
    PackageKitDaemons(const PackageKitDaemons&) = delete;
    PackageKitDaemons& operator=(const PackageKitDaemons&) = delete;

    // Empty when all three daemons run and own their names; else what went wrong.
    const std::string& problem() const { return problem_; }
    std::string busAddress() const;
    // Writes the test backend's steering file (a key file; TestBackend.c says what it reads), which the
    // backend reads as each job starts.
    void steer(const std::string& keyFile);
    // Stops packagekitd (SIGTERM) and waits until its name has left the bus / starts it again.
    void stopPackageKit();
    bool startPackageKit();
    // The daemons' own output, for failure messages.
    std::string logs() const;

  private:
    bool waitForName(const char* name, bool present);

    testsupport::TemporaryFolder folder_{"pserver-packagekit"};
    std::string backend_;
    std::string problem_;
    pid_t bus_ = -1, polkit_ = -1, packageKit_ = -1;
    int mounted_ = 0;  // how many of the folders are mounted
};

}  // namespace pktest
