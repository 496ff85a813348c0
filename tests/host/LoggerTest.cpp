// Log files on disk: one file per logger name in the log folder, timestamped lines, the default logger's
// agent.log, and many Logger objects on one name writing from many threads without mangling lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <set>
#include <thread>

#include "Logger.h"
#include "tests/support/TemporaryFolder.h"

using ::testing::HasSubstr;

namespace {

using testsupport::readFile;
using testsupport::readLines;
using testsupport::TemporaryFolder;
using testsupport::writeFile;

class LoggerTest : public ::testing::Test {
  protected:
    void SetUp() override { Logger::setLogDirectory(logs.path().string()); }
    void TearDown() override { Logger::setLogDirectory("."); }

    TemporaryFolder logs;
};

const std::regex kLine(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[(\w+)\] \[([\w.]+)\] (.*))");

TEST_F(LoggerTest, NamedLoggerWritesTimestampedLinesToItsOwnFile) {
    std::unique_ptr<Logger> logger(Logger::createInstance("pserver", 0, "pserver.log", "", false));
    logger->logLevel4("PServerPlugin.cpp[65] -> abc");
    logger->logLevel5("second");

    const std::vector<std::string> lines = readLines(logs.file("pserver.log"));
    ASSERT_EQ(lines.size(), 2u);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[0], match, kLine)) << lines[0];
    EXPECT_EQ(match[1], "error");
    EXPECT_EQ(match[2], "pserver");
    EXPECT_EQ(match[3], "PServerPlugin.cpp[65] -> abc");
    ASSERT_TRUE(std::regex_match(lines[1], match, kLine)) << lines[1];
    EXPECT_EQ(match[3], "second");
    EXPECT_FALSE(std::filesystem::exists(logs.file("agent.log")));
}

TEST_F(LoggerTest, ANewLoggerOnAnExistingFileAppends) {
    writeFile(logs.file("support.log"), "earlier run\n");
    std::unique_ptr<Logger> logger(Logger::createInstance("support", 0, "support.log", "", false));
    logger->logLevel4("this run");
    const std::vector<std::string> lines = readLines(logs.file("support.log"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "earlier run");
    EXPECT_THAT(lines[1], HasSubstr("this run"));
}

TEST_F(LoggerTest, FileNameCannotLeaveTheLogFolder) {
    std::unique_ptr<Logger> logger(Logger::createInstance("escape", 0, "../escape.log", "", false));
    logger->logLevel4("inside");
    EXPECT_THAT(readFile(logs.file("escape.log")), HasSubstr("inside"));
    EXPECT_FALSE(std::filesystem::exists(logs.path().parent_path() / "escape.log"));
}

TEST_F(LoggerTest, DefaultLoggerWritesAgentLogAndFollowsTheLogFolder) {
    Logger::getDefaultInstance()->logLevel4("PServerPlugin: Preferred port couldn't be saved: ");
    EXPECT_THAT(readFile(logs.file("agent.log")),
                HasSubstr("] PServerPlugin: Preferred port couldn't be saved: \n"));

    TemporaryFolder other;
    Logger::setLogDirectory(other.path().string());
    Logger::getDefaultInstance()->logLevel4("moved");
    EXPECT_THAT(readFile(other.file("agent.log")), HasSubstr("moved"));
    EXPECT_THAT(readFile(logs.file("agent.log")), ::testing::Not(HasSubstr("moved")));
}

TEST_F(LoggerTest, ConcurrentLoggersOnOneNameKeepEveryLineWhole) {
    constexpr int kThreads = 8;
    constexpr int kLinesPerThread = 250;
    std::unique_ptr<Logger> survivor(Logger::createInstance("pserver", 0, "pserver.log", "", false));
    {
        std::vector<std::jthread> writers;
        for (int thread = 0; thread < kThreads; ++thread) {
            writers.emplace_back([thread] {
                // Each thread makes its own Logger on the same name, as separate plug-in caches would.
                std::unique_ptr<Logger> logger(
                    Logger::createInstance("pserver", 0, "pserver.log", "", false));
                for (int line = 0; line < kLinesPerThread; ++line) {
                    logger->logLevel4("t" + std::to_string(thread) + " n" + std::to_string(line) + " " +
                                      std::string(40, 'x'));
                }
            });
        }
    }
    // The other loggers are gone; the file stays open for the one still alive.
    survivor->logLevel4("after");

    const std::vector<std::string> lines = readLines(logs.file("pserver.log"));
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLinesPerThread + 1));
    std::set<std::string> seen;
    const std::regex body(R"(t\d+ n\d+ x{40})");
    for (size_t index = 0; index + 1 < lines.size(); ++index) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(lines[index], match, kLine)) << lines[index];
        const std::string message = match[3];
        ASSERT_TRUE(std::regex_match(message, body)) << message;
        seen.insert(message);
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLinesPerThread));
    EXPECT_THAT(lines.back(), HasSubstr("] after"));
}

}  // namespace
