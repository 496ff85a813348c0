// The files that name a running agent, each holding the address being served and the agent's process id
// ("<address>\n<pid>\n"): the lock file in its configuration folder, which makes it the one agent of
// that folder and lets --url find it wherever its runtime folder is (a third line names that runtime
// folder), and the runtime file in the runtime folder, one per configuration folder. Beside the runtime
// file, the status file holds the agent's status line, replaced whole (rename) each time it changes. The
// agent holds an exclusive lock on each for its whole life, so a file left by a crashed agent (whose lock the
// kernel dropped) counts as none, whatever process now has its id. Both live in folders that passed the
// folder test and are opened below their descriptors. Main thread only.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "PrivateFolder.h"

struct RunningAgent {
    std::string address;  // empty while that agent has not started serving yet
    pid_t pid = 0;
    std::string runtimeDirectory;  // the lock file's third line; empty in the runtime file
};

// The lock file's name in the configuration folder.
extern const char* const kAgentLockName;

// agent-<16 hex digits>.run, the digits naming the configuration folder.
std::string runtimeFileName(const std::string& configDirectory);

// agent-<16 hex digits>.status, beside the runtime file.
std::string statusFileName(const std::string& configDirectory);

// The status line the file name in folder holds, or nothing when there is none.
std::optional<std::string> readStatusFile(const agenthost::PrivateFolder& folder, const std::string& name);

// The agent that holds the file name in folder, or nothing when none does.
std::optional<RunningAgent> findRunningAgent(const agenthost::PrivateFolder& folder, const std::string& name);

class RuntimeFile {
  public:
    enum class Claim { Claimed, HeldByAnother, Failed };

    RuntimeFile() = default;
    RuntimeFile(const RuntimeFile&) = delete;
    RuntimeFile& operator=(const RuntimeFile&) = delete;
    // Removes the file if this process holds it.
    ~RuntimeFile();

    // Takes the file name in folder for this process. HeldByAnother fills other; Failed fills error.
    Claim claim(std::shared_ptr<const agenthost::PrivateFolder> folder, const std::string& name,
                RunningAgent& other, std::string& error);
    // Writes the address and this process's id (and the trailer, when set) in place of the file's content.
    bool publish(const std::string& address, std::string& error);
    // Lines written after the process id from the next publish on.
    void setTrailer(std::string trailer) { trailer_ = std::move(trailer); }
    // Removes the file, then lets go of the lock.
    void release();

  private:
    std::shared_ptr<const agenthost::PrivateFolder> folder_;
    std::string name_;
    std::string trailer_;
    int fd_ = -1;
};

// The two files of a running agent, taken, written and let go together: the configuration folder's lock
// file first, so that a second agent on that folder touches none of its files, then the runtime file.
class AgentFiles {
  public:
    RuntimeFile::Claim claim(std::shared_ptr<const agenthost::PrivateFolder> configFolder,
                             std::shared_ptr<const agenthost::PrivateFolder> runtimeFolder,
                             const std::string& configDirectory, RunningAgent& other, std::string& error);
    // Writes the address to both; false (error filled) when one could not be written.
    bool publish(const std::string& address, std::string& error);
    // Replaces the status file beside the runtime file with line (0600, renamed into place below the
    // runtime folder's descriptor, so a reader never sees half of it).
    bool publishStatus(const std::string& line, std::string& error);
    // The status file, the runtime file, then the lock.
    void release();

  private:
    RuntimeFile lock_;
    RuntimeFile runtime_;
    std::shared_ptr<const agenthost::PrivateFolder> runtimeFolder_;
    std::string statusName_;
};
