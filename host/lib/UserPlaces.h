// Where a per-user agent keeps its files by default, after the XDG base directory rules: configuration
// in $XDG_CONFIG_HOME/pserver, logs and state in $XDG_STATE_HOME/pserver, and the runtime folder in
// $XDG_RUNTIME_DIR/pserver (else /run/user/<uid>/pserver, else the state folder), where a runtime base
// that fails the folder test is passed over. Host side only: the agent program and the log service's
// default folder use it. Reads the environment; any thread.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "AgentHostApi.h"

namespace agenthost {

struct UserPlaces {
    std::string configDirectory;
    std::string stateDirectory;
};

// From this process's environment and user.
AGENTHOST_API UserPlaces userPlaces();

// The rules on their own: variable(name) gives an environment value or null, homeOfUser the user's home
// from the password database (empty when unknown).
AGENTHOST_API UserPlaces userPlacesFrom(const std::function<const char*(const char*)>& variable,
                                        const std::function<std::string()>& homeOfUser);

struct RuntimePlace {
    std::string directory;
    // One line for each place passed over, naming it and why ("XDG_RUNTIME_DIR /x is ignored: ...").
    std::vector<std::string> warnings;
};

// The runtime folder from this process's environment and user; stateDirectory is the last place. May
// make $XDG_RUNTIME_DIR (0700) when it is missing.
AGENTHOST_API RuntimePlace userRuntimePlace(const std::string& stateDirectory);

// The runtime rule on its own: $XDG_RUNTIME_DIR/pserver when the variable is an absolute path and
// refusal(it, true) is empty (the folder made when missing), else /run/user/<uid>/pserver when
// refusal(/run/user/<uid>, false) is empty, else stateDirectory. refusal gives why a folder fails the
// folder test, empty when it passes.
AGENTHOST_API RuntimePlace runtimePlaceFrom(
    const std::function<const char*(const char*)>& variable, uid_t uid, const std::string& stateDirectory,
    const std::function<std::string(const std::string& folder, bool make)>& refusal);

}  // namespace agenthost
