// Temporary folders and file helpers for the plug-in's tests.
#include "AgentFixture.h"

#include <atomic>
#include <fstream>
#include <sstream>

namespace plugintest {

namespace {
// One temporary root per process holds the shared log folder and a numbered configuration folder
// for each test or table row. SetUp switches the store to a new folder and notes how long the
// agent log is, and newAgentLogLines later returns just what lies beyond that mark. TearDown
// removes the configuration folders, while the root and its logs stay until the process exits.
struct TemporaryRoot {
    TemporaryRoot() {
        folder.mkdir("log");
        Logger::setLogDirectory(folder.file("log"));
    }
    // Members are initialized before the constructor body runs, so the folder exists when the body
    // creates "log" in it.
    testsupport::TemporaryFolder folder{"pserver-plugin"};
};
}  // namespace

const std::filesystem::path& testRoot() {
    static TemporaryRoot root;
    return root.folder.path();
}

std::filesystem::path logDirectory() {
    // Going through testRoot means the log directory has been set before anyone uses this path.
    return testRoot() / "log";
}

std::uintmax_t fileSize(const std::filesystem::path& path) {
    std::error_code error;
    std::uintmax_t size = std::filesystem::file_size(path, error);
    // A log that does not exist yet counts as empty, so a later read starts at its first byte.
    return error ? 0 : size;
}

std::vector<std::string> linesAfter(const std::filesystem::path& path, std::uintmax_t offset) {
    std::string text = readFile(path);
    std::vector<std::string> lines;
    // An offset past the end would make substr throw; at the end there is nothing new.
    if (offset >= text.size()) return lines;
    std::istringstream rest(text.substr(offset));
    std::string line;
    while (std::getline(rest, line)) lines.push_back(line);
    return lines;
}

void AgentFixture::SetUp() {
    useFreshConfigDirectory();
}

void AgentFixture::useFreshConfigDirectory() {
    static std::atomic<int> counter{0};
    // The counter gives config-0, config-1 and so on, so no folder is used twice in a process.
    configDirectory = testRoot() / ("config-" + std::to_string(counter++));
    std::filesystem::create_directories(configDirectory);
    createdDirectories.push_back(configDirectory);
    ConfigurationManager::setConfigDirectory(configDirectory.string());
    // The mark moves with every switch, so lines logged under an earlier configuration of the same
    // test are no longer returned.
    agentLogStart = fileSize(logDirectory() / "agent.log");
}

void AgentFixture::TearDown() {
    // With an error code, remove_all reports a failed removal here instead of throwing.
    std::error_code ignored;
    for (const std::filesystem::path& directory : createdDirectories)
        std::filesystem::remove_all(directory, ignored);
}

static void writeLines(const std::filesystem::path& path, const std::vector<std::string>& lines) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    for (const std::string& line : lines) file << line << '\n';
}

void AgentFixture::writeMachineConfig(const std::vector<std::string>& lines) {
    writeLines(configDirectory / "machine.conf", lines);
}

void AgentFixture::writeUserConfig(const std::vector<std::string>& lines) {
    writeLines(configDirectory / "user.conf", lines);
}

std::optional<std::string> AgentFixture::storedValue(const std::string& fileName,
                                                     const std::string& key) const {
    std::istringstream text(readFile(configDirectory / fileName));
    std::string line;
    std::optional<std::string> value;
    // The last match wins: for key "A/B", the lines "A/B=1" and "A/B=2" give "2", and "A/B=" gives
    // an empty string rather than no value.
    while (std::getline(text, line))
        if (line.rfind(key + "=", 0) == 0) value = line.substr(key.size() + 1);
    return value;
}

std::vector<std::string> AgentFixture::newAgentLogLines() const {
    return linesAfter(logDirectory() / "agent.log", agentLogStart);
}

}  // namespace plugintest
