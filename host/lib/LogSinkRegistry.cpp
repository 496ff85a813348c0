// The table of shared log file sinks, keyed by the file's normalised absolute path. Entries are weak so
// that a file is closed when its last logger goes away. Guarded by one mutex.
#include "LogSinkRegistry.h"

#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace agenthost {
namespace {

struct Registry {
    std::mutex mutex;
    std::map<std::string, std::weak_ptr<spdlog::sinks::sink>> sinks;
    std::string directory = ".";
};

// Never destroyed: loggers owned by objects that die late in process exit still reach it.
Registry& registry() {
    static Registry* instance = new Registry;
    return *instance;
}

std::string normalisedPath(const std::string& path) {
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(path, error);
    if (error) return path;
    return absolute.lexically_normal().string();
}

std::shared_ptr<spdlog::sinks::sink> openFileSink(const std::string& path) {
    std::error_code error;
    std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent, error);
    try {
        return std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, false);
    } catch (const std::exception& exception) {
        std::fprintf(stderr, "agenthost: cannot open log file %s (%s); logging to standard error\n",
                     path.c_str(), exception.what());
        return std::make_shared<spdlog::sinks::stderr_sink_mt>();
    }
}

}  // namespace

std::shared_ptr<spdlog::sinks::sink> sharedFileSink(const std::string& path) {
    const std::string key = normalisedPath(path);
    Registry& table = registry();
    std::lock_guard<std::mutex> lock(table.mutex);
    if (auto existing = table.sinks[key].lock()) return existing;
    auto sink = openFileSink(key);
    sink->set_pattern("[%Y-%m-%d %H:%M:%S.%e] [%l] [%n] %v");
    table.sinks[key] = sink;
    return sink;
}

std::string logDirectory() {
    Registry& table = registry();
    std::lock_guard<std::mutex> lock(table.mutex);
    return table.directory;
}

void setLogDirectory(const std::string& directory) {
    Registry& table = registry();
    std::lock_guard<std::mutex> lock(table.mutex);
    table.directory = directory.empty() ? "." : directory;
}

}  // namespace agenthost
