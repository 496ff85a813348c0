// The XDG base directory rules for the agent's folders. A variable that is unset, empty or not an
// absolute path is ignored, as the rules say; the home folder comes from $HOME, else from the password
// database, so that a service started without HOME still lands in the user's own folders.
#include "UserPlaces.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace agenthost {
namespace {

constexpr const char* kFolderName = "pserver";

std::string absoluteVariable(const std::function<const char*(const char*)>& variable, const char* name) {
    const char* value = variable(name);
    if (value == nullptr || value[0] != '/') return {};
    return value;
}

std::string below(const std::string& base, const std::string& rest) {
    if (!base.empty() && base.back() == '/') return base + rest;
    return base + "/" + rest;
}

std::string passwordHome(uid_t uid) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr) {
        return {};
    }
    return found->pw_dir;
}

}  // namespace

UserPlaces userPlacesFrom(const std::function<const char*(const char*)>& variable, uid_t uid,
                          const std::function<std::string()>& homeOfUser,
                          const std::function<bool(const std::string&)>& isUsersFolder) {
    std::string home = absoluteVariable(variable, "HOME");
    if (home.empty()) home = homeOfUser();
    // No home at all (a system account without one): the folders go below the working folder.
    if (home.empty() || home[0] != '/') home = ".";

    UserPlaces places;
    const std::string configHome = absoluteVariable(variable, "XDG_CONFIG_HOME");
    places.configDirectory = below(configHome.empty() ? below(home, ".config") : configHome, kFolderName);
    const std::string stateHome = absoluteVariable(variable, "XDG_STATE_HOME");
    places.stateDirectory = below(stateHome.empty() ? below(home, ".local/state") : stateHome, kFolderName);

    const std::string runtimeHome = absoluteVariable(variable, "XDG_RUNTIME_DIR");
    const std::string systemRuntime = "/run/user/" + std::to_string(uid);
    if (!runtimeHome.empty()) {
        places.runtimeDirectory = below(runtimeHome, kFolderName);
    } else if (isUsersFolder(systemRuntime)) {
        places.runtimeDirectory = below(systemRuntime, kFolderName);
    } else {
        places.runtimeDirectory = places.stateDirectory;
    }
    return places;
}

UserPlaces userPlaces() {
    const uid_t uid = ::getuid();
    return userPlacesFrom(
        [](const char* name) { return std::getenv(name); }, uid, [uid] { return passwordHome(uid); },
        [uid](const std::string& folder) {
            struct stat status {};
            return ::stat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == uid;
        });
}

}  // namespace agenthost
