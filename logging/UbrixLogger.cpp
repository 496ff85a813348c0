// The diagnostic facade's records, the logger-id table and the logger cache.
// The cache's lookup-and-insert runs under its lock, so two threads that use a name for the first time
// at once create one logger between them; the line is written outside the lock (agent loggers are
// safe for concurrent callers).
#include "logging/UbrixLogger.h"

UbrixLogger::UbrixLogger(int32_t loggerId, const std::string& sourceFile, int32_t level, int32_t line,
                         const std::string& message)
    : level(level), loggerId(loggerId), sourceFile(sourceFile), line(line) {
    this->message << message;
}

UbrixLogger::~UbrixLogger() {
    const std::string* name = LoggerIdTable::getInstance().findName(loggerId);
    if (name == nullptr) return;
    // The logger is made before the level is looked at, so a name's log file exists from its first record.
    std::shared_ptr<Logger> logger = LoggerCache::getInstance().getLogger(*name);
    if (level != 4 && level != 5 && level != kDebugLevel) return;
    const std::string text = formatLine(sourceFile, line, message.str());
    if (level == 4)
        logger->logLevel4(text);
    else if (level == 5)
        logger->logLevel5(text);
    else
        logger->logDebug(text);
}

UbrixLogger& UbrixLogger::operator<<(std::string_view text) {
    message << text;
    return *this;
}

std::string UbrixLogger::formatLine(const std::string& sourceFile, int32_t line, const std::string& message) {
    const std::string::size_type slash = sourceFile.rfind('\\');
    std::string text = slash == std::string::npos ? sourceFile : sourceFile.substr(slash + 1);
    text += '[';
    text += std::to_string(line);
    text += "] -> ";
    text += message;
    return text;
}

const LoggerIdTable& LoggerIdTable::getInstance() {
    static const LoggerIdTable table;
    return table;
}

LoggerIdTable::LoggerIdTable()
    : names{{0, "pserver"},     {1, "selfUpdate"}, {2, "errorLog"}, {3, "provisioningApplication"},
            {4, "userManager"}, {5, "backend"},    {6, "support"},  {7, "agentManager"}} {}

const std::string* LoggerIdTable::findName(int32_t loggerId) const {
    auto found = names.find(loggerId);
    return found == names.end() ? nullptr : &found->second;
}

LoggerCache& LoggerCache::getInstance() {
    static LoggerCache cache;
    return cache;
}

std::shared_ptr<Logger> LoggerCache::getLogger(const std::string& name) {
    std::lock_guard<std::mutex> guard(lock);
    auto found = loggers.find(name);
    if (found != loggers.end()) return found->second;
    std::shared_ptr<Logger> logger(Logger::createInstance(name, 0, name + ".log", std::string(), false));
    loggers.emplace(name, logger);
    return logger;
}

std::shared_ptr<Logger> LoggerCache::findLogger(const std::string& name) const {
    std::lock_guard<std::mutex> guard(lock);
    auto found = loggers.find(name);
    return found == loggers.end() ? nullptr : found->second;
}
