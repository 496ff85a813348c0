// The agent's configuration store: one file per scope in the configuration folder, "Section/Name=value"
// per line, '#' starting a comment line. A file is read once and kept; a write re-reads the file, changes
// the one line (comments, order and unreadable lines kept), and replaces the file through a synced
// temporary file, a rename and a sync of the folder, so that neither a killed process nor a power cut
// leaves half a file. Temporaries of writers that died are removed by the next process that opens the
// store. Each store guards itself with its own mutex.
#include "ConfigurationManager.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

#include "Logger.h"

namespace {

const char* const kWhitespace = " \t";

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(kWhitespace);
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(kWhitespace);
    return text.substr(first, last - first + 1);
}

bool isValidKey(const std::string& key) {
    const auto slash = key.find('/');
    return slash != std::string::npos && slash > 0 && slash + 1 < key.size() && key.front() != '#' &&
           key.find_first_of("=\r\n") == std::string::npos && trimmed(key) == key;
}

struct ParsedLine {
    std::string key;
    std::string value;
};

// A setting line, or nothing for blank lines, comments and malformed lines (malformed says which).
std::optional<ParsedLine> parseLine(std::string line, bool& malformed) {
    malformed = false;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string content = trimmed(line);
    if (content.empty() || content.front() == '#') return std::nullopt;
    const auto equals = content.find('=');
    if (equals == std::string::npos) {
        malformed = true;
        return std::nullopt;
    }
    ParsedLine parsed{trimmed(content.substr(0, equals)), trimmed(content.substr(equals + 1))};
    if (!isValidKey(parsed.key)) {
        malformed = true;
        return std::nullopt;
    }
    return parsed;
}

struct ConfigDirectory {
    std::mutex mutex;
    std::string path = ".";
};

// Never destroyed, like the stores that read it.
ConfigDirectory& configDirectory() {
    static ConfigDirectory* instance = new ConfigDirectory;
    return *instance;
}

std::string currentConfigDirectory() {
    std::lock_guard<std::mutex> lock(configDirectory().mutex);
    return configDirectory().path;
}

// A write's temporary file is named after the store's file, this marker and mkstemp's six letters. Its
// writer holds an exclusive flock on it until the rename is done, so one that nobody holds locked was
// left by a writer that died.
const char* const kTemporaryMarker = ".tmp-";
constexpr size_t kTemporaryLetters = 6;

bool isTemporaryOf(const std::string& name, const std::string& fileName) {
    const std::string prefix = fileName + kTemporaryMarker;
    if (name.size() != prefix.size() + kTemporaryLetters || name.compare(0, prefix.size(), prefix) != 0)
        return false;
    for (size_t index = prefix.size(); index < name.size(); ++index) {
        if (!std::isalnum(static_cast<unsigned char>(name[index]))) return false;
    }
    return true;
}

// Removes the temporaries of fileName in directory that no live writer holds.
void removeDeadTemporaries(const std::filesystem::path& directory, const std::string& fileName) {
    std::error_code error;
    std::filesystem::directory_iterator entry(directory, error);
    for (; !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
        if (!isTemporaryOf(entry->path().filename().string(), fileName)) continue;
        const std::string path = entry->path().string();
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        // Taking the lock means no writer holds it. The name must still be the file opened here: its
        // writer may have renamed it into place and let go of it since.
        struct stat held {};
        struct stat named {};
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 &&
            ::lstat(path.c_str(), &named) == 0 && S_ISREG(named.st_mode) && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino && ::unlink(path.c_str()) == 0) {
            Logger::getDefaultInstance()->logLevel4("Configuration: removed " + path +
                                                    ", left by a write that did not finish");
        }
        ::close(fd);
    }
}

// The temporary for a new version of path, created beside it and locked for as long as it stays open;
// -1 with errno set when none can be made.
int createLockedTemporary(const std::string& path, std::string& temporary) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        temporary = path + kTemporaryMarker + std::string(kTemporaryLetters, 'X');
        const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
        if (fd < 0) return -1;
        // Where the file system has no flock, another process's clean-up cannot take the lock either.
        while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
        }
        // Another process cleaning up may have taken the file in the moment before it was locked.
        struct stat created {};
        if (::fstat(fd, &created) != 0 || created.st_nlink > 0) return fd;
        ::close(fd);
    }
    errno = EAGAIN;
    return -1;
}

// Syncs the folder holding path, so that a rename in it survives a power cut.
bool syncDirectoryOf(const std::string& path, int& error) {
    std::string directory = std::filesystem::path(path).parent_path().string();
    if (directory.empty()) directory = ".";
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return false;
    }
    // EINVAL: a file system that cannot sync a folder; there is nothing more to do on it.
    const bool synced = ::fsync(fd) == 0 || errno == EINVAL;
    error = errno;
    ::close(fd);
    return synced;
}

class FileConfigurationStore : public ConfigurationManager {
  public:
    explicit FileConfigurationStore(std::string fileName) : fileName_(std::move(fileName)) {}

    int32_t writeValue(const std::string& key, const std::string& value) override {
        if (!isValidKey(key) || value.find_first_of("\r\n") != std::string::npos || trimmed(value) != value) {
            Logger::getDefaultInstance()->logLevel4("Configuration: refused to store \"" + key +
                                                    "\": a key is Section/Name and a value is one line "
                                                    "without leading or trailing blanks");
            return 1;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        const std::string path = filePath();
        removeLeftoversOnce();
        std::vector<std::string> lines;
        if (!readLines(path, lines)) return 1;

        std::vector<std::string> updated;
        bool replaced = false;
        for (const std::string& line : lines) {
            bool malformed = false;
            auto parsed = parseLine(line, malformed);
            if (parsed && parsed->key == key) {
                // Later duplicates would shadow the new value when the file is read again.
                if (!replaced) updated.push_back(key + "=" + value);
                replaced = true;
                continue;
            }
            updated.push_back(line);
        }
        if (!replaced) updated.push_back(key + "=" + value);

        bool renamed = false;
        const bool stored = replaceFile(path, updated, renamed);
        // A file renamed into place holds the new value even when its folder could not be synced after.
        if (renamed) {
            loadedFrom_ = path;
            values_ = parseLines(updated, path, false);
        }
        return stored ? 0 : 1;
    }

    int32_t readValue(const std::string& key, std::string& value) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (auto override = overrides_.find(key); override != overrides_.end()) {
            value = override->second;
            return 0;
        }
        ensureLoaded();
        auto found = values_.find(key);
        if (found == values_.end()) return 1;
        value = found->second;
        return 0;
    }

    void setOverride(const std::string& key, const std::string& value) override {
        std::lock_guard<std::mutex> lock(mutex_);
        overrides_[key] = value;
    }

    void clearOverrides() override {
        std::lock_guard<std::mutex> lock(mutex_);
        overrides_.clear();
    }

    void reload() override {
        std::lock_guard<std::mutex> lock(mutex_);
        loadedFrom_.reset();
    }

  private:
    std::string filePath() const {
        return (std::filesystem::path(currentConfigDirectory()) / fileName_).string();
    }

    // Once per folder and process, before the store's file is first read or written there.
    void removeLeftoversOnce() {
        const std::string directory = currentConfigDirectory();
        if (cleanedIn_ == directory) return;
        removeDeadTemporaries(directory, fileName_);
        cleanedIn_ = directory;
    }

    void ensureLoaded() {
        const std::string path = filePath();
        if (loadedFrom_ == path) return;
        removeLeftoversOnce();
        std::vector<std::string> lines;
        readLines(path, lines);
        values_ = parseLines(lines, path, true);
        loadedFrom_ = path;
    }

    static std::map<std::string, std::string> parseLines(const std::vector<std::string>& lines,
                                                         const std::string& path, bool reportMalformed) {
        std::map<std::string, std::string> values;
        for (size_t index = 0; index < lines.size(); ++index) {
            bool malformed = false;
            auto parsed = parseLine(lines[index], malformed);
            if (parsed) {
                values[parsed->key] = parsed->value;
            } else if (malformed && reportMalformed) {
                Logger::getDefaultInstance()->logLevel4("Configuration: " + path + ":" +
                                                        std::to_string(index + 1) +
                                                        ": skipped a line that is not Section/Name=value");
            }
        }
        return values;
    }

    // A missing file reads as empty; any other read failure is reported and refuses a write.
    static bool readLines(const std::string& path, std::vector<std::string>& lines) {
        lines.clear();
        std::error_code error;
        if (!std::filesystem::exists(path, error)) return !error;
        std::ifstream file(path, std::ios::binary);
        if (!file) {
            Logger::getDefaultInstance()->logLevel4("Configuration: cannot read " + path + ": " +
                                                    std::strerror(errno));
            return false;
        }
        std::string line;
        while (std::getline(file, line)) lines.push_back(line);
        if (file.bad()) {
            Logger::getDefaultInstance()->logLevel4("Configuration: error while reading " + path);
            return false;
        }
        return true;
    }

    static bool writeAll(int fd, const std::string& text) {
        size_t written = 0;
        while (written < text.size()) {
            ssize_t result = ::write(fd, text.data() + written, text.size() - written);
            if (result < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            written += static_cast<size_t>(result);
        }
        return true;
    }

    // Writes lines to a temporary beside path, syncs it, renames it over path and syncs the folder.
    // renamed tells whether path now holds the lines, which it may even when the result is false (the
    // folder could not be synced).
    static bool replaceFile(const std::string& path, const std::vector<std::string>& lines, bool& renamed) {
        renamed = false;
        std::string text;
        for (const std::string& line : lines) text += line + "\n";

        std::string temporary;
        const int fd = createLockedTemporary(path, temporary);
        if (fd < 0) {
            Logger::getDefaultInstance()->logLevel4("Configuration: cannot write " + path + ": " +
                                                    std::strerror(errno));
            return false;
        }
        struct stat existing {};
        ::fchmod(fd, ::stat(path.c_str(), &existing) == 0 ? (existing.st_mode & 07777) : 0644);
        // The text must be on disk before the name points at it, or a power cut could leave the name on
        // an empty file.
        bool ok = writeAll(fd, text) && ::fsync(fd) == 0;
        int savedErrno = errno;
        if (ok && ::rename(temporary.c_str(), path.c_str()) != 0) {
            ok = false;
            savedErrno = errno;
        }
        renamed = ok;
        // Removed while still locked, so no other process's clean-up is at it at the same time.
        if (!ok) {
            ::unlink(temporary.c_str());
            Logger::getDefaultInstance()->logLevel4("Configuration: cannot write " + path + ": " +
                                                    std::strerror(savedErrno));
        } else if (!syncDirectoryOf(path, savedErrno)) {
            // The rename is an entry in the folder: until the folder is synced, a power cut may bring
            // back the old file, so the value does not count as stored.
            ok = false;
            Logger::getDefaultInstance()->logLevel4(
                "Configuration: wrote " + path + " but cannot sync its folder: " + std::strerror(savedErrno));
        }
        // Closed only now: the lock must hold until the temporary is renamed or removed. The text was
        // synced above, so close has nothing left to report.
        ::close(fd);
        return ok;
    }

    const std::string fileName_;
    std::mutex mutex_;
    std::optional<std::string> loadedFrom_;
    std::optional<std::string> cleanedIn_;
    std::map<std::string, std::string> values_;
    std::map<std::string, std::string> overrides_;
};

}  // namespace

ConfigurationManager* ConfigurationManager::getDefaultInstance(const Scope& scope) {
    // Never destroyed: the plug-in may read settings while its own process-wide objects are torn down.
    static FileConfigurationStore* machine = new FileConfigurationStore("machine.conf");
    static FileConfigurationStore* user = new FileConfigurationStore("user.conf");
    return scope == UserScope ? user : machine;
}

void ConfigurationManager::setConfigDirectory(const std::string& directory) {
    std::lock_guard<std::mutex> lock(configDirectory().mutex);
    configDirectory().path = directory.empty() ? "." : directory;
}
