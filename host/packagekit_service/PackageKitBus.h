// The agent's end of PackageKit's D-Bus interface (org.freedesktop.PackageKit on the system bus), on
// sd-bus from libsystemd: the connection, the daemon's presence, transactions made and called, and the
// values of PackageKit's enumerations the service reads. Never thread-safe: sd-bus objects belong to
// whoever holds the service's mutex.
#pragma once

#include <systemd/sd-bus.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace packagekit_service {

inline constexpr const char* kPackageKitName = "org.freedesktop.PackageKit";
inline constexpr const char* kPackageKitPath = "/org/freedesktop/PackageKit";
inline constexpr const char* kTransactionInterface = "org.freedesktop.PackageKit.Transaction";

// PackageKit's enumerations, as its interface files number them.
namespace pk {
constexpr uint32_t kInfoEnhancement = 4, kInfoBugfix = 6, kInfoSecurity = 8, kInfoUntrusted = 23;
constexpr uint32_t kExitSuccess = 1, kExitFailed = 2, kExitCancelled = 3, kExitKeyRequired = 4,
                   kExitEulaRequired = 5, kExitKilled = 6, kExitNeedUntrusted = 8;
constexpr uint32_t kRestartSession = 3, kRestartSystem = 4, kRestartSecuritySession = 5,
                   kRestartSecuritySystem = 6;
constexpr uint32_t kStatusWaitingForAuth = 31;
constexpr uint32_t kErrorNoNetwork = 2, kErrorPackageDownloadFailed = 10, kErrorTransactionCancelled = 17,
                   kErrorNoLicenceAgreement = 34, kErrorNotAuthorized = 48;
constexpr uint32_t kRoleRefreshCache = 13, kRoleInstallPackages = 11, kRoleRemovePackages = 14,
                   kRoleUpdatePackages = 22, kRoleAcceptEula = 24, kRoleDownloadPackages = 25;
// Bit fields are 1 << the enumeration's value.
constexpr uint64_t kFilterNone = uint64_t{1} << 1;
constexpr uint64_t kFlagOnlyTrusted = uint64_t{1} << 1;
// A Percentage property of 101 says the transaction does not know.
constexpr uint32_t kPercentUnknown = 101;
}  // namespace pk

// How a call went: empty on success, else the D-Bus error's name and message.
struct CallError {
    std::string name;
    std::string message;
    explicit operator bool() const { return !name.empty() || !message.empty(); }
};

// Appends a call's arguments; returns a negative errno on failure, as sd-bus does.
using Arguments = std::function<int(sd_bus_message*)>;
int appendStrings(sd_bus_message* message, const std::vector<std::string>& texts);

// Calls a method of PackageKit and waits for its reply at most timeout; the reply (when wanted) is
// the caller's to unref.
CallError callPackageKit(sd_bus* bus, const std::string& path, const char* interface, const char* member,
                         const Arguments& arguments, sd_bus_message** reply = nullptr);

// The unique name that owns org.freedesktop.PackageKit now; empty when none does.
std::string packageKitOwner(sd_bus* bus);
// Whether the bus can start PackageKit on demand (D-Bus activation).
bool packageKitActivatable(sd_bus* bus);

}  // namespace packagekit_service
