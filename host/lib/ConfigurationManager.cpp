// The agent's configuration store: one file per scope in the configuration folder, "Section/Name=value"
// per line, '#' starting a comment line. A file is read once and kept; a write re-reads the file, changes
// the one line (comments, order and unreadable lines kept), and replaces the file through a synced
// temporary file, a rename and a sync of the folder, so that neither a killed process nor a power cut
// leaves half a file. Temporaries of writers that died are removed by the next process that opens the
// store. Every file is opened below the folder's checked descriptor (PrivateFolder), never through a
// link, so a folder that another account can write is never read or written. Each store guards itself
// with its own mutex.
#include "ConfigurationManager.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

#include "HostFolders.h"
#include "Logger.h"
#include "PrivateFolder.h"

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

using agenthost::PrivateFolder;

struct ConfigDirectory {
    std::mutex mutex;
    std::string path = ".";
    // Handed over checked by the agent program; otherwise the path is opened and checked at each use.
    std::shared_ptr<const PrivateFolder> folder;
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

// The configuration folder, open and checked; null when it is missing or fails the folder test (why
// says which; empty for a folder that does not exist, which reads as empty).
std::shared_ptr<const PrivateFolder> currentFolder(const std::string& path, std::string& why) {
    {
        std::lock_guard<std::mutex> lock(configDirectory().mutex);
        if (configDirectory().folder && configDirectory().path == path) return configDirectory().folder;
    }
    auto folder = PrivateFolder::open(path, false, why);
    if (!folder && ::access(path.c_str(), F_OK) != 0 && errno == ENOENT) why.clear();
    return folder;
}

// A write's temporary file is named after the store's file, this marker and six random letters. Its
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

// Removes the temporaries of fileName in the folder that no live writer holds.
void removeDeadTemporaries(const PrivateFolder& folder, const std::string& fileName) {
    const int listing = ::openat(folder.descriptor(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return;
    DIR* entries = ::fdopendir(listing);
    if (entries == nullptr) {
        ::close(listing);
        return;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(entries)) {
        if (isTemporaryOf(entry->d_name, fileName)) names.emplace_back(entry->d_name);
    }
    ::closedir(entries);
    for (const std::string& name : names) {
        const int fd = folder.openFile(name, O_RDONLY | O_NONBLOCK);
        if (fd < 0) continue;
        // Taking the lock means no writer holds it. The name must still be the file opened here: its
        // writer may have renamed it into place and let go of it since.
        struct stat held {};
        struct stat named {};
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 &&
            ::fstatat(folder.descriptor(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(named.st_mode) && held.st_dev == named.st_dev && held.st_ino == named.st_ino &&
            ::unlinkat(folder.descriptor(), name.c_str(), 0) == 0) {
            Logger::getDefaultInstance()->logLevel4("Configuration: removed " + folder.pathOf(name) +
                                                    ", left by a write that did not finish");
        }
        ::close(fd);
    }
}

std::string randomLetters(size_t count) {
    static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[16] = {};
    size_t filled = 0;
    while (filled < count) {
        const ssize_t got = ::getrandom(bytes + filled, count - filled, 0);
        if (got < 0 && errno != EINTR) break;
        if (got > 0) filled += static_cast<size_t>(got);
    }
    std::string letters;
    for (size_t index = 0; index < count; ++index) letters += kLetters[bytes[index] % (sizeof kLetters - 1)];
    return letters;
}

// The temporary for a new version of fileName, created (0600) beside it and locked for as long as it
// stays open; -1 with errno set when none can be made.
int createLockedTemporary(const PrivateFolder& folder, const std::string& fileName, std::string& temporary) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        temporary = fileName + kTemporaryMarker + randomLetters(kTemporaryLetters);
        const int fd = folder.openFile(temporary, O_RDWR | O_CREAT | O_EXCL);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return -1;
        }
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

// Syncs the folder, so that a rename in it survives a power cut.
bool syncFolder(const PrivateFolder& folder, int& error) {
    // EINVAL: a file system that cannot sync a folder; there is nothing more to do on it.
    const bool synced = ::fsync(folder.descriptor()) == 0 || errno == EINVAL;
    error = errno;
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
        const std::string directory = currentConfigDirectory();
        const std::string path = filePath(directory);
        std::string why;
        const std::shared_ptr<const PrivateFolder> folder = currentFolder(directory, why);
        if (!folder) {
            Logger::getDefaultInstance()->logLevel4(
                "Configuration: cannot write " + path + ": " +
                (why.empty() ? std::string(std::strerror(ENOENT))
                             : "the folder " + directory + " is refused: " + why));
            return 1;
        }
        removeLeftoversOnce(*folder);
        std::vector<std::string> lines;
        if (!readLines(*folder, fileName_, lines)) return 1;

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
        const bool stored = replaceFile(*folder, fileName_, updated, renamed);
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
    std::string filePath(const std::string& directory) const {
        return (std::filesystem::path(directory) / fileName_).string();
    }

    // Once per folder and process, before the store's file is first read or written there.
    void removeLeftoversOnce(const PrivateFolder& folder) {
        if (cleanedIn_ == folder.path()) return;
        removeDeadTemporaries(folder, fileName_);
        cleanedIn_ = folder.path();
    }

    void ensureLoaded() {
        const std::string directory = currentConfigDirectory();
        const std::string path = filePath(directory);
        if (loadedFrom_ == path) return;
        std::vector<std::string> lines;
        std::string why;
        if (const std::shared_ptr<const PrivateFolder> folder = currentFolder(directory, why)) {
            removeLeftoversOnce(*folder);
            readLines(*folder, fileName_, lines);
        } else if (!why.empty()) {
            // Settings another account could have written are no settings: the defaults hold.
            Logger::getDefaultInstance()->logLevel4("Configuration: the folder " + directory +
                                                    " is refused, " + fileName_ + " is not read: " + why);
        }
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

    // A missing file reads as empty; any other read failure (a link or anything but a regular file in
    // its place among them) is reported and refuses a write.
    static bool readLines(const PrivateFolder& folder, const std::string& fileName,
                          std::vector<std::string>& lines) {
        lines.clear();
        const int fd = folder.openFile(fileName, O_RDONLY | O_NONBLOCK);
        struct stat status {};
        if (fd < 0 && errno == ENOENT) return true;
        if (fd < 0 || ::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
            const std::string cause = fd < 0 ? std::strerror(errno) : "not a regular file";
            if (fd >= 0) ::close(fd);
            Logger::getDefaultInstance()->logLevel4("Configuration: cannot read " + folder.pathOf(fileName) +
                                                    ": " + cause);
            return false;
        }
        std::string text;
        char buffer[8192];
        for (;;) {
            const ssize_t count = ::read(fd, buffer, sizeof buffer);
            if (count < 0 && errno == EINTR) continue;
            if (count < 0) {
                ::close(fd);
                Logger::getDefaultInstance()->logLevel4("Configuration: error while reading " +
                                                        folder.pathOf(fileName));
                return false;
            }
            if (count == 0) break;
            text.append(buffer, static_cast<size_t>(count));
        }
        ::close(fd);
        std::istringstream stream(text);
        std::string line;
        while (std::getline(stream, line)) lines.push_back(line);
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

    // Writes lines to a temporary beside fileName, syncs it, renames it over the file and syncs the
    // folder. renamed tells whether the file now holds the lines, which it may even when the result is
    // false (the folder could not be synced).
    static bool replaceFile(const PrivateFolder& folder, const std::string& fileName,
                            const std::vector<std::string>& lines, bool& renamed) {
        renamed = false;
        const std::string path = folder.pathOf(fileName);
        std::string text;
        for (const std::string& line : lines) text += line + "\n";

        std::string temporary;
        const int fd = createLockedTemporary(folder, fileName, temporary);
        if (fd < 0) {
            Logger::getDefaultInstance()->logLevel4("Configuration: cannot write " + path + ": " +
                                                    std::strerror(errno));
            return false;
        }
        // The text must be on disk before the name points at it, or a power cut could leave the name on
        // an empty file.
        bool ok = writeAll(fd, text) && ::fsync(fd) == 0;
        int savedErrno = errno;
        if (ok &&
            ::renameat(folder.descriptor(), temporary.c_str(), folder.descriptor(), fileName.c_str()) != 0) {
            ok = false;
            savedErrno = errno;
        }
        renamed = ok;
        // Removed while still locked, so no other process's clean-up is at it at the same time.
        if (!ok) {
            ::unlinkat(folder.descriptor(), temporary.c_str(), 0);
            Logger::getDefaultInstance()->logLevel4("Configuration: cannot write " + path + ": " +
                                                    std::strerror(savedErrno));
        } else if (!syncFolder(folder, savedErrno)) {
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
    configDirectory().folder.reset();
}

void agenthost::useConfigFolder(std::shared_ptr<const PrivateFolder> folder) {
    std::lock_guard<std::mutex> lock(configDirectory().mutex);
    configDirectory().path = folder->path();
    configDirectory().folder = std::move(folder);
}
