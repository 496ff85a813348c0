// The agent's logging service: one file per logger name, <log-dir>/<name>.log, a timestamp on each line,
// rotated by size (<name>.1.log is the newest older part), or, under the service manager, the journal
// (the level as its priority, the logger's name as a field). One level for every logger drops the lines
// below it. Loggers accept concurrent callers from any thread.
#pragma once

#include "AgentHostApi.h"

#include <cstddef>
#include <cstdint>
#include <string>

// The levels a line is written at, most severe first; a level passes the lines at it and above it.
enum class LogLevel { Error = 0, Warning = 1, Info = 2, Debug = 3 };

class AGENTHOST_API Logger {
  public:
    // The agent's own logger, writing <log-dir>/agent.log.
    static Logger* getDefaultInstance();
    // A new named logger writing <log-dir>/<fileName>; owned by the caller, who deletes it.
    // flags and pattern are accepted for the agent's interface and not interpreted; append false
    // still appends, so that a restart never loses an earlier run's lines.
    static Logger* createInstance(const std::string& name, int32_t flags, std::string fileName,
                                  std::string pattern, bool append);

    // Host side: the folder log files go to. Called by the agent program before any logger is made.
    static void setLogDirectory(const std::string& directory);
    // Host side: closes every open log file and opens it again by its name, so that a file renamed by an
    // outside rotation is followed by a new one. Any thread.
    static void reopenAll();

    // A log file rotates once a line would take it past this many bytes; this many older parts are kept.
    static constexpr std::size_t kDefaultMaxFileBytes = 5u << 20;
    static constexpr std::size_t kDefaultKeptFiles = 3;
    static constexpr std::size_t kMaxKeptFiles = 100;
    // Host side: the rotation limits of the log files opened from now on (keptFiles between 1 and
    // kMaxKeptFiles). Called by the agent program before any logger is made.
    static void setLogRotation(std::size_t maxFileBytes, std::size_t keptFiles);

    // Host side: lines below level are dropped by every logger, made before or after (Info by default).
    static void setLogLevel(LogLevel level);
    // Whether a line at level is written, so that a caller can skip building one that would not be.
    static bool isLogged(LogLevel level);
    // Host side: every logger writes to the journal from now on instead of its file (sd_journal_send:
    // PRIORITY from its level, PSERVER_LOGGER its name). Called by the agent program before any logger
    // writes.
    static void setJournalTarget(bool journal);
    // Whether standard error is the journal's stream, as JOURNAL_STREAM ("<device>:<inode>") says when
    // the service manager connected it so.
    static bool standardErrorIsJournal();

    virtual ~Logger() = default;
    virtual void logLevel4(const std::string& message) = 0;
    virtual void flush() = 0;
    virtual void logLevel5(const std::string& message) = 0;
    virtual void logWarning(const std::string& message) = 0;
    virtual void logDebug(const std::string& message) = 0;
};
