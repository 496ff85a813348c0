// The agent program's three folders, made and checked before anything is written: the log folder, the
// configuration folder and the runtime folder (chosen by the XDG rules when none was given). Each must
// pass the folder test (the user's own, writable by nobody else); the log and configuration folders are
// then handed to libagenthost, so that its files go below the very descriptors checked. Main thread, at
// start.
#pragma once

#include <memory>
#include <string>

#include "AgentOptions.h"
#include "PrivateFolder.h"

struct AgentFolders {
    std::shared_ptr<const agenthost::PrivateFolder> log;
    std::shared_ptr<const agenthost::PrivateFolder> config;
    std::shared_ptr<const agenthost::PrivateFolder> runtime;
};

// Opens the folders of options (options.runtimeDirectory is filled when it was empty). A place of the
// XDG rules passed over is told on standard error and in agent.log. false with a one-line error naming
// the folder and why when one fails.
bool openAgentFolders(AgentOptions& options, AgentFolders& folders, std::string& error);

// The configuration folder of a running agent, for --url: checked, never made. Null with a one-line
// error when it fails the test; null with an empty error when it does not exist.
std::shared_ptr<const agenthost::PrivateFolder> existingConfigFolder(const AgentOptions& options,
                                                                     std::string& error);
