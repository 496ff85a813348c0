// Where a per-user agent keeps its files by default, after the XDG base directory rules: configuration
// in $XDG_CONFIG_HOME/pserver, logs and state in $XDG_STATE_HOME/pserver, and the runtime folder in
// $XDG_RUNTIME_DIR/pserver (else /run/user/<uid>/pserver, else the state folder). Host side only: the
// agent program and the log service's default folder use it. Reads the environment; any thread.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "AgentHostApi.h"

namespace agenthost {

struct UserPlaces {
    std::string configDirectory;
    std::string stateDirectory;
    std::string runtimeDirectory;
};

// From this process's environment and user.
AGENTHOST_API UserPlaces userPlaces();

// The rules on their own: variable(name) gives an environment value or null, homeOfUser the user's home
// from the password database (empty when unknown), isUsersFolder whether a folder exists and belongs to
// the user (for /run/user/<uid>).
AGENTHOST_API UserPlaces userPlacesFrom(const std::function<const char*(const char*)>& variable, uid_t uid,
                                        const std::function<std::string()>& homeOfUser,
                                        const std::function<bool(const std::string&)>& isUsersFolder);

}  // namespace agenthost
