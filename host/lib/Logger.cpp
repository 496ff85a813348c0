// The agent's logging service on spdlog: every Logger object owns an spdlog logger over the shared
// rotating sink of its file in the log folder (LogSinkRegistry), so any number of Logger objects may
// write one file from any thread.
// Each line is flushed as it is written, so that nothing is lost when the process ends abruptly.
#include "Logger.h"

#include <filesystem>
#include <memory>
#include <mutex>

#include <spdlog/logger.h>

#include "HostFolders.h"
#include "LogSinkRegistry.h"

namespace {

// An spdlog logger and the shared sink of its file. The sink is held here as well and let go after the
// logger: the last hold on a sink then ends in this library's code rather than inside libspdlog's, so a
// race checker sees the hand-over between the threads that write and close one file.
struct SpdLogger {
    std::shared_ptr<spdlog::sinks::sink> sink;
    std::shared_ptr<spdlog::logger> logger;

    SpdLogger() = default;
    SpdLogger(const std::string& name, const std::string& fileName)
        : sink(agenthost::sharedFileSink(fileName)) {
        logger = std::make_shared<spdlog::logger>(name, sink);
        logger->set_level(spdlog::level::trace);
        logger->flush_on(spdlog::level::trace);
    }
    SpdLogger(SpdLogger&&) = default;
    SpdLogger& operator=(SpdLogger&& other) noexcept {
        logger = std::move(other.logger);
        sink = std::move(other.sink);
        return *this;
    }
    ~SpdLogger() { logger.reset(); }
};

// A logger bound to one file for its whole life.
class FileLogger : public Logger {
  public:
    FileLogger(const std::string& name, const std::string& fileName) : logger_(name, fileName) {}

    void logLevel4(const std::string& message) override { logger_.logger->error(message); }
    void flush() override { logger_.logger->flush(); }
    void logLevel5(const std::string& message) override { logger_.logger->info(message); }
    void logWarning(const std::string& message) override { logger_.logger->warn(message); }
    void logDebug(const std::string& message) override { logger_.logger->debug(message); }

  private:
    SpdLogger logger_;
};

// The agent's own logger: follows the log directory, so that it writes where the agent program said
// even when something logged before the directory was set.
class DefaultLogger : public Logger {
  public:
    void logLevel4(const std::string& message) override { current()->error(message); }
    void flush() override { current()->flush(); }
    void logLevel5(const std::string& message) override { current()->info(message); }
    void logWarning(const std::string& message) override { current()->warn(message); }
    void logDebug(const std::string& message) override { current()->debug(message); }

  private:
    std::shared_ptr<spdlog::logger> current() {
        const std::string directory = agenthost::logDirectory();
        std::lock_guard<std::mutex> lock(mutex_);
        if (!logger_.logger || directory != directory_) {
            logger_ = SpdLogger("agent", "agent.log");
            directory_ = directory;
        }
        return logger_.logger;
    }

    std::mutex mutex_;
    std::string directory_;
    SpdLogger logger_;
};

}  // namespace

Logger* Logger::getDefaultInstance() {
    // Never destroyed, so that objects torn down late in process exit can still report.
    static Logger* instance = new DefaultLogger;
    return instance;
}

Logger* Logger::createInstance(const std::string& name, int32_t /*flags*/, std::string fileName,
                               std::string /*pattern*/, bool /*append*/) {
    if (fileName.empty()) fileName = name + ".log";
    // The file name stays inside the log directory: only its last path element is used.
    std::string leaf = std::filesystem::path(fileName).filename().string();
    if (leaf.empty() || leaf == "." || leaf == "..") leaf = name + ".log";
    return new FileLogger(name, leaf);
}

void Logger::reopenAll() {
    agenthost::reopenFileSinks();
}

void Logger::setLogDirectory(const std::string& directory) {
    agenthost::setLogDirectory(directory);
}

void Logger::setLogRotation(std::size_t maxFileBytes, std::size_t keptFiles) {
    agenthost::setLogRotation(maxFileBytes, keptFiles);
}

void Logger::setLogLevel(LogLevel level) {
    agenthost::setLogLevel(level);
}

bool Logger::isLogged(LogLevel level) {
    return agenthost::isLogged(level);
}

void Logger::setJournalTarget(bool journal) {
    agenthost::setJournalTarget(journal);
}

bool Logger::standardErrorIsJournal() {
    return agenthost::standardErrorIsJournal();
}

void agenthost::useLogFolder(std::shared_ptr<const PrivateFolder> folder) {
    agenthost::setLogFolder(std::move(folder));
}
