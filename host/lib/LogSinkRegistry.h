// One spdlog file sink per log file, shared by every Logger object that writes to that file, so that
// several loggers on one name never interleave partial lines or truncate each other's output.
// Thread-safe: the table is guarded by its own mutex; the sinks lock for themselves (the _mt kind).
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <spdlog/sinks/sink.h>

namespace agenthost {

// The sink writing (appending) to path, shared with every other holder of the same file.
std::shared_ptr<spdlog::sinks::sink> sharedFileSink(const std::string& path);

// A new sink on the file at path (its folder made if missing), rotating by size with the limits of
// setLogRotation: the one place where a log file is opened, for a first use and for a reopen alike. A
// file that cannot be opened gives a sink on standard error, so that a log line is never lost silently.
std::shared_ptr<spdlog::sinks::sink> openFileSink(const std::string& path);

// Log files opened from now on rotate once a line would take them past maxFileBytes: NAME.log becomes
// NAME.1.log, the older ones move up by one, and the keptFiles-th is dropped.
void setLogRotation(std::size_t maxFileBytes, std::size_t keptFiles);

// Opens every shared log file again under its name (openFileSink), for the loggers that write to it.
void reopenFileSinks();

// The folder log files go to (the user's state folder, $XDG_STATE_HOME/pserver, until one is set).
std::string logDirectory();
void setLogDirectory(const std::string& directory);

}  // namespace agenthost
