// One spdlog file sink per log file, shared by every Logger object that writes to that file, so that
// several loggers on one name never interleave partial lines or truncate each other's output.
// Thread-safe: the table is guarded by its own mutex; the sinks lock for themselves (the _mt kind).
#pragma once

#include <memory>
#include <string>

#include <spdlog/sinks/sink.h>

namespace agenthost {

// The sink writing (appending) to path, shared with every other holder of the same file. A file that
// cannot be opened gives a sink on standard error, so that a log line is never lost silently.
std::shared_ptr<spdlog::sinks::sink> sharedFileSink(const std::string& path);

// The folder log files go to ("." until the agent program sets it).
std::string logDirectory();
void setLogDirectory(const std::string& directory);

}  // namespace agenthost
