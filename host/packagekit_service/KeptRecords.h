// What the agent keeps for the PackageKit service across runs, since PackageKit has no place for it:
// the hidden updates, the reminder, the settings and the agent's own actions (hide, unhide, setting).
// One file in the agent's state folder, written whole to a temporary beside it, synced and renamed
// over it, so that a crash leaves the old file or the new one. Not thread-safe: the service's mutex.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "ServiceRecords.h"

namespace packagekit_service {

struct KeptRecords {
    std::set<std::string> hidden;
    update_service::Clock::time_point remindAt{};
    std::map<std::string, std::string> settings;
    std::vector<update_service::Action> actions;
};

// The records in file; none (empty records) when it is missing. Lines it cannot read are skipped.
KeptRecords readKeptRecords(const std::string& file);
// Writes the records crash-safe; false (and error) when the file could not be replaced.
bool writeKeptRecords(const std::string& file, const KeptRecords& records, std::string& error);

}  // namespace packagekit_service
