// The plug-in's diagnostic facade: a record made for one statement, into which text is streamed, that
// writes one line "<file>[<line>] -> <message>" to a named agent logger when it is destroyed.
// Relies on the agent's Logger. Records may be made on any thread; the id table is read-only after load
// and the logger cache takes its own lock for every lookup.
#pragma once

#include "Logger.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>

// The call site's file as log lines name it: its base name, as the agent's own builds print it.
#define UBRIX_SOURCE_FILE __FILE_NAME__

// The plug-in's own error record (logger id 0, level 4), for example
//   UBRIX_LOG_ERROR("cannot open ") << path;
#define UBRIX_LOG_ERROR(message) UbrixLogger(0, UBRIX_SOURCE_FILE, 4, __LINE__, (message))
// The plug-in's trace of each request (level 7, syslog's debug), written only while the agent logs at
// debug; callers ask UbrixLogger::debugEnabled() first, so a line that would be dropped is not built.
#define UBRIX_LOG_DEBUG(message) UbrixLogger(0, UBRIX_SOURCE_FILE, 7, __LINE__, (message))

class UbrixLogger {
  public:
    UbrixLogger(int32_t loggerId, const std::string& sourceFile, int32_t level, int32_t line,
                const std::string& message);
    virtual ~UbrixLogger();

    UbrixLogger(const UbrixLogger&) = delete;
    UbrixLogger& operator=(const UbrixLogger&) = delete;

    UbrixLogger& operator<<(std::string_view text);

    // "<base name>[<line>] -> <message>", the base name being what follows the last backslash of
    // sourceFile (the whole text when it has none). Also used for lines written without a record.
    // The level of the trace records; the agent's loggers drop them unless it logs at debug.
    static constexpr int32_t kDebugLevel = 7;
    static bool debugEnabled() { return Logger::isLogged(LogLevel::Debug); }

    static std::string formatLine(const std::string& sourceFile, int32_t line, const std::string& message);

  private:
    int32_t level;
    int32_t loggerId;
    std::string sourceFile;
    int32_t line;
    std::stringstream message;
};

// Logger ids to logger names; filled once at load, never changed.
class LoggerIdTable {
  public:
    static const LoggerIdTable& getInstance();

    // The name for an id, or nullptr when the id is not in the table.
    const std::string* findName(int32_t loggerId) const;
    const std::map<int32_t, std::string>& entries() const { return names; }

  private:
    LoggerIdTable();
    std::map<int32_t, std::string> names;
};

// One agent logger per logger name, created on first use with the log file "<name>.log" and deleted
// when the plug-in unloads.
class LoggerCache {
  public:
    static LoggerCache& getInstance();

    // The logger for a name, created and stored if this is the name's first use.
    std::shared_ptr<Logger> getLogger(const std::string& name);
    // The logger for a name if one was created, else nullptr; never creates.
    std::shared_ptr<Logger> findLogger(const std::string& name) const;

    LoggerCache(const LoggerCache&) = delete;
    LoggerCache& operator=(const LoggerCache&) = delete;

  private:
    LoggerCache() = default;
    mutable std::mutex lock;
    std::map<std::string, std::shared_ptr<Logger>> loggers;
};
