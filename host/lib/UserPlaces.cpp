// The XDG base directory rules for the agent's folders. A variable that is unset, empty or not an
// absolute path is ignored, as the rules say; the home folder comes from $HOME, else from the password
// database, so that a service started without HOME still lands in the user's own folders. An
// XDG_RUNTIME_DIR that is not the user's own alone is ignored too, with a warning, as the rules say.
#include "UserPlaces.h"

#include "PrivateFolder.h"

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

UserPlaces userPlacesFrom(const std::function<const char*(const char*)>& variable,
                          const std::function<std::string()>& homeOfUser) {
    std::string home = absoluteVariable(variable, "HOME");
    if (home.empty()) home = homeOfUser();
    // No home at all (a system account without one): the folders go below the working folder.
    if (home.empty() || home[0] != '/') home = ".";

    UserPlaces places;
    const std::string configHome = absoluteVariable(variable, "XDG_CONFIG_HOME");
    places.configDirectory = below(configHome.empty() ? below(home, ".config") : configHome, kFolderName);
    const std::string stateHome = absoluteVariable(variable, "XDG_STATE_HOME");
    places.stateDirectory = below(stateHome.empty() ? below(home, ".local/state") : stateHome, kFolderName);
    return places;
}

UserPlaces userPlaces() {
    const uid_t uid = ::getuid();
    return userPlacesFrom([](const char* name) { return std::getenv(name); },
                          [uid] { return passwordHome(uid); });
}

RuntimePlace runtimePlaceFrom(
    const std::function<const char*(const char*)>& variable, uid_t uid, const std::string& stateDirectory,
    const std::function<std::string(const std::string& folder, bool make)>& refusal) {
    RuntimePlace place;
    const std::string runtimeHome = absoluteVariable(variable, "XDG_RUNTIME_DIR");
    if (!runtimeHome.empty()) {
        const std::string why = refusal(runtimeHome, true);
        if (why.empty()) {
            place.directory = below(runtimeHome, kFolderName);
            return place;
        }
        place.warnings.push_back("XDG_RUNTIME_DIR " + runtimeHome + " is ignored: " + why);
    }
    // Made by the login manager, never by the agent; a machine without one has none.
    const std::string systemRuntime = "/run/user/" + std::to_string(uid);
    place.directory =
        refusal(systemRuntime, false).empty() ? below(systemRuntime, kFolderName) : stateDirectory;
    return place;
}

RuntimePlace userRuntimePlace(const std::string& stateDirectory) {
    return runtimePlaceFrom([](const char* name) { return std::getenv(name); }, ::geteuid(), stateDirectory,
                            [](const std::string& folder, bool make) {
                                std::string why;
                                return PrivateFolder::open(folder, make, why) ? std::string() : why;
                            });
}

}  // namespace agenthost
