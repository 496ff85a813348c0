// Makes and checks the agent's folders in the order that lets each failure be told: the log folder first
// (its refusal goes to standard error only), then the configuration and runtime folders (standard error
// and agent.log).
#include "AgentFolders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

#include "HostFolders.h"
#include "Logger.h"
#include "UserPlaces.h"

namespace {

std::shared_ptr<const agenthost::PrivateFolder> openFolder(const std::string& path, const char* what,
                                                           std::string& error) {
    std::string why;
    auto folder = agenthost::PrivateFolder::open(path, true, why);
    if (!folder) {
        error = std::string("the ") + what + " folder " + path + " is refused: " + why;
        return nullptr;
    }
    // What the agent keeps in its folders is nobody else's to read either, whoever made them.
    ::fchmod(folder->descriptor(), 0700);
    return folder;
}

}  // namespace

bool openAgentFolders(AgentOptions& options, AgentFolders& folders, std::string& error) {
    folders.log = openFolder(options.logDirectory, "log", error);
    if (!folders.log) return false;
    agenthost::useLogFolder(folders.log);
    folders.config = openFolder(options.configDirectory, "configuration", error);
    if (!folders.config) return false;
    agenthost::useConfigFolder(folders.config);
    if (options.runtimeDirectory.empty()) {
        const agenthost::RuntimePlace place =
            agenthost::userRuntimePlace(agenthost::userPlaces().stateDirectory);
        for (const std::string& warning : place.warnings) {
            std::cerr << "pserver-agent: " << warning << std::endl;
            Logger::getDefaultInstance()->logLevel4("pserver-agent: " + warning);
        }
        options.runtimeDirectory = place.directory;
    }
    folders.runtime = openFolder(options.runtimeDirectory, "runtime", error);
    return folders.runtime != nullptr;
}

std::shared_ptr<const agenthost::PrivateFolder> existingConfigFolder(const AgentOptions& options,
                                                                     std::string& error) {
    std::string why;
    auto folder = agenthost::PrivateFolder::open(options.configDirectory, false, why);
    const bool missing = !folder && ::access(options.configDirectory.c_str(), F_OK) != 0 && errno == ENOENT;
    if (!folder && !missing)
        error = "the configuration folder " + options.configDirectory + " is refused: " + why;
    return folder;
}
