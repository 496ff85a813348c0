// The table of shared log file sinks, keyed by the file's path, and the one maker of those sinks
// (FolderFileSink below the checked log folder). Entries are weak so that a file is closed when its last
// logger goes away. Each entry is a distributing sink around the file's sink, so that the file can be
// opened again by name under the loggers that hold it (after an outside rotation moved it away), and so
// that the level, which the distributing sink applies, is set in one place for every logger. Under the
// service manager the one sink of every entry is the journal's. The table and the folder are guarded by
// one mutex; the rotation limits, the level and the target are atomic.
#include "LogSinkRegistry.h"

#include "FolderFileSink.h"
#include "JournalSink.h"
#include "Logger.h"
#include "UserPlaces.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace agenthost {
namespace {

struct Entry {
    std::weak_ptr<spdlog::sinks::dist_sink_mt> sink;
    std::shared_ptr<const PrivateFolder> folder;  // null when the folder was refused
    std::string directory;
    std::string name;
};

struct Registry {
    std::mutex mutex;
    std::map<std::string, Entry> sinks;
    std::string directory = userPlaces().stateDirectory;
    std::shared_ptr<const PrivateFolder> folder;  // the directory's, once opened
    std::atomic<std::size_t> maxFileBytes{Logger::kDefaultMaxFileBytes};
    std::atomic<std::size_t> keptFiles{Logger::kDefaultKeptFiles};
    std::atomic<LogLevel> level{LogLevel::Info};
    std::atomic<bool> journal{false};
};

spdlog::level::level_enum spdlogLevel(LogLevel level) {
    switch (level) {
        case LogLevel::Error:
            return spdlog::level::err;
        case LogLevel::Warning:
            return spdlog::level::warn;
        case LogLevel::Info:
            return spdlog::level::info;
        case LogLevel::Debug:
            break;
    }
    return spdlog::level::debug;
}

// Never destroyed: loggers owned by objects that die late in process exit still reach it.
Registry& registry() {
    static Registry* instance = new Registry;
    return *instance;
}

// The one place where a log file is opened, for a first use and for a reopen alike.
std::shared_ptr<spdlog::sinks::sink> openFileSink(const std::shared_ptr<const PrivateFolder>& folder,
                                                  const std::string& directory, const std::string& name,
                                                  const std::string& folderRefusal) {
    const Registry& table = registry();
    if (table.journal.load()) return std::make_shared<JournalSink>();
    std::string why = folderRefusal;
    std::shared_ptr<spdlog::sinks::sink> sink;
    if (folder)
        sink = FolderFileSink::open(folder, name, table.maxFileBytes.load(), table.keptFiles.load(), why);
    if (!sink) {
        std::fprintf(stderr, "agenthost: cannot open log file %s/%s (%s); logging to standard error\n",
                     directory.c_str(), name.c_str(), why.c_str());
        sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    }
    sink->set_pattern("[%Y-%m-%d %H:%M:%S.%e] [%l] [%n] %v");
    return sink;
}

}  // namespace

std::shared_ptr<spdlog::sinks::sink> sharedFileSink(const std::string& fileName) {
    Registry& table = registry();
    std::lock_guard<std::mutex> lock(table.mutex);
    std::string refusal;
    if (!table.folder) {
        table.folder = PrivateFolder::open(table.directory, true, refusal);
        if (!refusal.empty()) refusal = "its folder is refused: " + refusal;
    }
    const std::string key = table.directory + "/" + fileName;
    Entry& entry = table.sinks[key];
    if (auto existing = entry.sink.lock()) return existing;
    auto sink = std::make_shared<spdlog::sinks::dist_sink_mt>();
    sink->set_level(spdlogLevel(table.level.load()));
    sink->set_sinks({openFileSink(table.folder, table.directory, fileName, refusal)});
    entry = Entry{sink, table.folder, table.directory, fileName};
    return sink;
}

void reopenFileSinks() {
    Registry& table = registry();
    std::lock_guard<std::mutex> lock(table.mutex);
    for (auto entry = table.sinks.begin(); entry != table.sinks.end();) {
        if (auto sink = entry->second.sink.lock()) {
            // The old file is closed when the last line in flight through it is written.
            sink->set_sinks({openFileSink(entry->second.folder, entry->second.directory, entry->second.name,
                                          entry->second.folder ? "" : "its folder is refused")});
            ++entry;
        } else {
            entry = table.sinks.erase(entry);
        }
    }
}

void setLogLevel(LogLevel level) {
    Registry& table = registry();
    std::lock_guard<std::mutex> lock(table.mutex);
    table.level = level;
    for (auto& entry : table.sinks) {
        if (auto sink = entry.second.sink.lock()) sink->set_level(spdlogLevel(level));
    }
}

bool isLogged(LogLevel level) {
    return static_cast<int>(level) <= static_cast<int>(registry().level.load());
}

void setJournalTarget(bool journal) {
    registry().journal = journal;
}

bool standardErrorIsJournal() {
    return standardErrorIsJournalStream();
}

std::string logDirectory() {
    Registry& table = registry();
    std::lock_guard<std::mutex> lock(table.mutex);
    return table.directory;
}

void setLogRotation(std::size_t maxFileBytes, std::size_t keptFiles) {
    Registry& table = registry();
    // A size of 0 would rotate at every line; a kept count of 0 would truncate the log at every rotation.
    table.maxFileBytes = std::max<std::size_t>(maxFileBytes, 1);
    table.keptFiles = std::clamp<std::size_t>(keptFiles, 1, Logger::kMaxKeptFiles);
}

void setLogDirectory(const std::string& directory) {
    Registry& table = registry();
    std::lock_guard<std::mutex> lock(table.mutex);
    table.directory = directory.empty() ? userPlaces().stateDirectory : directory;
    table.folder.reset();
}

void setLogFolder(std::shared_ptr<const PrivateFolder> folder) {
    Registry& table = registry();
    std::lock_guard<std::mutex> lock(table.mutex);
    table.directory = folder->path();
    table.folder = std::move(folder);
}

}  // namespace agenthost
