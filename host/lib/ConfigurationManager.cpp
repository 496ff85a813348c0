// The agent's configuration store: one file per scope in the configuration folder, "Section/Name=value"
// per line, '#' starting a comment line. A file is read once and kept; a write re-reads the file, changes
// the one line (comments, order and unreadable lines kept), and replaces the file through a temporary file
// and rename so that a crash never leaves half a file. Each store guards itself with its own mutex.
#include "ConfigurationManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

        if (!replaceFile(path, updated)) return 1;
        loadedFrom_ = path;
        values_ = parseLines(updated, path, false);
        return 0;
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

    void ensureLoaded() {
        const std::string path = filePath();
        if (loadedFrom_ == path) return;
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

    static bool replaceFile(const std::string& path, const std::vector<std::string>& lines) {
        std::string text;
        for (const std::string& line : lines) text += line + "\n";

        std::string temporary = path + ".XXXXXX";
        int fd = ::mkstemp(temporary.data());
        if (fd < 0) {
            Logger::getDefaultInstance()->logLevel4("Configuration: cannot write " + path + ": " +
                                                    std::strerror(errno));
            return false;
        }
        struct stat existing {};
        ::fchmod(fd, ::stat(path.c_str(), &existing) == 0 ? (existing.st_mode & 07777) : 0644);
        bool ok = writeAll(fd, text) && ::fsync(fd) == 0;
        int savedErrno = errno;
        if (::close(fd) != 0 && ok) {
            ok = false;
            savedErrno = errno;
        }
        if (ok && ::rename(temporary.c_str(), path.c_str()) != 0) {
            ok = false;
            savedErrno = errno;
        }
        if (!ok) {
            ::unlink(temporary.c_str());
            Logger::getDefaultInstance()->logLevel4("Configuration: cannot write " + path + ": " +
                                                    std::strerror(savedErrno));
        }
        return ok;
    }

    const std::string fileName_;
    std::mutex mutex_;
    std::optional<std::string> loadedFrom_;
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
