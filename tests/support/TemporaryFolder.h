// Test helper: a fresh folder made with mkdtemp below the system's temporary directory (or a given
// folder) and removed with everything in it when the object goes, and whole-file read and write for
// tests that work on real files. Plain objects and functions; a folder belongs to the thread that made it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

class TemporaryFolder {
  public:
    // prefix: the start of the folder's name, so that a folder left by a killed run names its test.
    explicit TemporaryFolder(const std::string& prefix = "pserver-test");
    // The same below another folder than the system's temporary directory (which may lie in memory).
    TemporaryFolder(const std::string& prefix, const std::filesystem::path& base);
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The path of a file or folder below this one, as text.
    std::string file(const std::string& relative) const;
    // Writes a file below this folder, making the folders on the way.
    void write(const std::string& relative, const std::string& bytes) const;
    void mkdir(const std::string& relative) const;

  private:
    std::filesystem::path path_;
};

// The whole file; empty when it cannot be read.
std::string readFile(const std::filesystem::path& path);
std::vector<std::string> readLines(const std::filesystem::path& path);
// Replaces the file with these bytes, making the folders on the way.
void writeFile(const std::filesystem::path& path, const std::string& bytes);
// Every file below the folder, each after a line "== PATH", joined (to look for a line in any log).
std::string readAllFiles(const std::filesystem::path& folder);

}  // namespace testsupport
