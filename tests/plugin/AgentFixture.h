// Test ground for the plug-in's start-up code: the real agent configuration store and logging service
// on files in a temporary folder. Each test gets a fresh configuration folder; the log folder is one per
// process (named loggers stay bound to their file), and tests read only what was added to a log since
// they began.
#pragma once

#include "ConfigurationManager.h"
#include "Logger.h"
#include "tests/support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace plugintest {

// The process's temporary root, made on first use and removed at exit.
const std::filesystem::path& testRoot();
std::filesystem::path logDirectory();

using testsupport::readFile;
// The lines a file holds beyond its first `offset` bytes.
std::vector<std::string> linesAfter(const std::filesystem::path& path, std::uintmax_t offset);
std::uintmax_t fileSize(const std::filesystem::path& path);

class AgentFixture : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Moves the store to a new, empty configuration folder, so that one test can run a table of
    // configurations.
    void useFreshConfigDirectory();

    // Replaces the scope's file with these "Section/Name=value" lines; call before the test's first read
    // (the store reads a folder once).
    void writeMachineConfig(const std::vector<std::string>& lines);
    void writeUserConfig(const std::vector<std::string>& lines);
    // The value a key has in a scope's file as it is on disk now.
    std::optional<std::string> storedValue(const std::string& fileName, const std::string& key) const;
    // Lines written to the agent's default log since the test began.
    std::vector<std::string> newAgentLogLines() const;

    std::filesystem::path configDirectory;

  private:
    std::vector<std::filesystem::path> createdDirectories;
    std::uintmax_t agentLogStart = 0;
};

}  // namespace plugintest
