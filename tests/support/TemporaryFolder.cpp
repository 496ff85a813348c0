// Temporary folders and whole-file helpers for the tests, on std::filesystem and mkdtemp.
#include "tests/support/TemporaryFolder.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testsupport {

// Creates uniquely named folders and deletes them with their contents, and moves whole files
// between disk and strings. This constructor hands over to the one with a base, where the folder
// is made; write and readAllFiles rest on the free functions writeFile and readFile.
TemporaryFolder::TemporaryFolder(const std::string& prefix)
    : TemporaryFolder(prefix, std::filesystem::temp_directory_path()) {}

TemporaryFolder::TemporaryFolder(const std::string& prefix, const std::filesystem::path& base) {
    std::string pattern = (base / (prefix + "-XXXXXX")).string();
    // mkdtemp overwrites the six X in place, so pattern holds the real name afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
    path_ = pattern;
}

TemporaryFolder::~TemporaryFolder() {
    std::error_code ignored;
    // The error_code form reports a failed removal without throwing, which a destructor must not
    // do.
    std::filesystem::remove_all(path_, ignored);
}

std::string TemporaryFolder::file(const std::string& relative) const {
    // An absolute argument would replace path_ altogether, as operator/ of std::filesystem does.
    return (path_ / relative).string();
}

void TemporaryFolder::write(const std::string& relative, const std::string& bytes) const {
    writeFile(path_ / relative, bytes);
}

void TemporaryFolder::mkdir(const std::string& relative) const {
    std::filesystem::create_directories(path_ / relative);
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

std::vector<std::string> readLines(const std::filesystem::path& path) {
    std::vector<std::string> lines;
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
}

void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string readAllFiles(const std::filesystem::path& folder) {
    std::string all;
    std::error_code error;
    // A folder that cannot be opened gives an empty walk. The order of the files is unspecified.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, error)) {
        if (entry.is_regular_file()) all += "== " + entry.path().string() + "\n" + readFile(entry.path());
    }
    return all;
}

}  // namespace testsupport
