// The runtime file of a running agent: one per configuration folder, in the runtime folder, holding the
// address being served and the agent's process id ("<address>\n<pid>\n"). The agent holds an exclusive
// lock on it for its whole life, so a file left by a crashed agent (whose lock the kernel dropped) counts
// as none, whatever process now has its id. Main thread only.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

struct RunningAgent {
    std::string address;  // empty while that agent has not started serving yet
    pid_t pid = 0;
};

// <runtime folder>/agent-<16 hex digits>.run, the digits naming the configuration folder.
std::string runtimeFilePath(const std::string& runtimeDirectory, const std::string& configDirectory);

// The agent that holds the file, or nothing when none does.
std::optional<RunningAgent> findRunningAgent(const std::string& path);

class RuntimeFile {
  public:
    enum class Claim { Claimed, HeldByAnother, Failed };

    RuntimeFile() = default;
    RuntimeFile(const RuntimeFile&) = delete;
    RuntimeFile& operator=(const RuntimeFile&) = delete;
    // Removes the file if this process holds it.
    ~RuntimeFile();

    // Takes the file for this process. HeldByAnother fills other; Failed fills error.
    Claim claim(const std::string& path, RunningAgent& other, std::string& error);
    // Writes the address and this process's id in place of the file's content.
    bool publish(const std::string& address, std::string& error);
    // Removes the file, then lets go of the lock.
    void release();

  private:
    std::string path_;
    int fd_ = -1;
};
