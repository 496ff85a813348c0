// Test helper: what a process holds, read from /proc: its resident size and its open descriptors, for the
// trials that bound the agent's memory and descriptors under a load. Header only; any thread.
#pragma once

#include <sched.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace processfigures {

// The resident size of a process (this one by default) in KiB; -1 when it cannot be read.
inline long residentKiB(pid_t pid = getpid()) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// The descriptors a process has open; -1 when they cannot be listed.
inline long descriptorsOf(pid_t pid) {
    std::error_code error;
    long count = 0;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
         !error && it != end; it.increment(error))
        ++count;
    return error ? -1 : count;
}

// The loops of an agent started by this process (one per core it may use, which it inherits). Each
// checks the callers it accepts through a netlink socket of its own, opened at its first check and
// kept: descriptors of the loops that a flood may bring into use, not descriptors the flood holds.
inline long agentLoops() {
    cpu_set_t cores;
    CPU_ZERO(&cores);
    return sched_getaffinity(0, sizeof(cores), &cores) == 0 ? CPU_COUNT(&cores) : 1;
}

}  // namespace processfigures
