// The table of shared log file sinks, keyed by the file's normalised absolute path, and the one maker of
// those sinks (spdlog's rotating file sink). Entries are weak so that a file is closed when its last
// logger goes away. Each entry is a distributing sink around the file's sink, so that the file can be
// opened again by name under the loggers that hold it (after an outside rotation moved it away). The
// table and the folder are guarded by one mutex; the rotation limits are atomic.
#include "LogSinkRegistry.h"

#include "Logger.h"
#include "UserPlaces.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace agenthost {
namespace {

struct Registry {
    std::mutex mutex;
    std::map<std::string, std::weak_ptr<spdlog::sinks::dist_sink_mt>> sinks;
    std::string directory = userPlaces().stateDirectory;
    // Atomic rather than under the mutex: openFileSink runs both inside sharedFileSink's lock and alone.
    std::atomic<std::size_t> maxFileBytes{Logger::kDefaultMaxFileBytes};
    std::atomic<std::size_t> keptFiles{Logger::kDefaultKeptFiles};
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

}  // namespace

std::shared_ptr<spdlog::sinks::sink> openFileSink(const std::string& path) {
    const Registry& table = registry();
    const std::size_t maxFileBytes = table.maxFileBytes.load();
    const std::size_t keptFiles = table.keptFiles.load();
    std::error_code error;
    std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent, error);
    std::shared_ptr<spdlog::sinks::sink> sink;
    try {
        sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(path, maxFileBytes, keptFiles);
    } catch (const std::exception& exception) {
        std::fprintf(stderr, "agenthost: cannot open log file %s (%s); logging to standard error\n",
                     path.c_str(), exception.what());
        sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    }
    sink->set_pattern("[%Y-%m-%d %H:%M:%S.%e] [%l] [%n] %v");
    return sink;
}

std::shared_ptr<spdlog::sinks::sink> sharedFileSink(const std::string& path) {
    const std::string key = normalisedPath(path);
    Registry& table = registry();
    std::lock_guard<std::mutex> lock(table.mutex);
    if (auto existing = table.sinks[key].lock()) return existing;
    auto sink = std::make_shared<spdlog::sinks::dist_sink_mt>();
    sink->set_sinks({openFileSink(key)});
    table.sinks[key] = sink;
    return sink;
}

void reopenFileSinks() {
    Registry& table = registry();
    std::lock_guard<std::mutex> lock(table.mutex);
    for (auto entry = table.sinks.begin(); entry != table.sinks.end();) {
        if (auto sink = entry->second.lock()) {
            // The old file is closed when the last line in flight through it is written.
            sink->set_sinks({openFileSink(entry->first)});
            ++entry;
        } else {
            entry = table.sinks.erase(entry);
        }
    }
}

std::string logDirectory() {
    Registry& table = registry();
    std::lock_guard<std::mutex> lock(table.mutex);
    return table.directory;
}

void setLogRotation(std::size_t maxFileBytes, std::size_t keptFiles) {
    Registry& table = registry();
    // spdlog refuses a size of 0; a kept count of 0 would truncate the log at every rotation.
    table.maxFileBytes = std::max<std::size_t>(maxFileBytes, 1);
    table.keptFiles = std::clamp<std::size_t>(keptFiles, 1, Logger::kMaxKeptFiles);
}

void setLogDirectory(const std::string& directory) {
    Registry& table = registry();
    std::lock_guard<std::mutex> lock(table.mutex);
    table.directory = directory.empty() ? userPlaces().stateDirectory : directory;
}

}  // namespace agenthost
