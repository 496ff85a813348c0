// One sink per log file, shared by every Logger object that writes to that file, so that several loggers
// on one name never interleave partial lines or truncate each other's output. The files live in one log
// folder, checked and held open (PrivateFolder) from the first file opened in it.
// Thread-safe: the table and the folder are guarded by one mutex; the sinks lock for themselves.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <spdlog/sinks/sink.h>

#include "Logger.h"
#include "PrivateFolder.h"

namespace agenthost {

// The sink writing (appending) to fileName in the current log folder, shared with every other holder of
// the same file. A file that cannot be opened, or a log folder that fails the folder test, gives a sink
// on standard error (and one line there saying why), so that a log line is never lost silently.
std::shared_ptr<spdlog::sinks::sink> sharedFileSink(const std::string& fileName);

// Log files opened from now on rotate once a line would take them past maxFileBytes: NAME.log becomes
// NAME.1.log, the older ones move up by one, and the keptFiles-th is dropped.
void setLogRotation(std::size_t maxFileBytes, std::size_t keptFiles);

// Lines below level are dropped by every shared sink, made before or after.
void setLogLevel(LogLevel level);
bool isLogged(LogLevel level);
// Sinks made or opened again from now on write to the journal instead of their file.
void setJournalTarget(bool journal);
bool standardErrorIsJournal();

// Opens every shared log file again under its name, for the loggers that write to it.
void reopenFileSinks();

// The folder log files go to (the user's state folder, $XDG_STATE_HOME/pserver, until one is set). A
// folder set by path is made and checked when its first file is opened; one handed over already checked
// is used as it is.
std::string logDirectory();
void setLogDirectory(const std::string& directory);
void setLogFolder(std::shared_ptr<const PrivateFolder> folder);

}  // namespace agenthost
