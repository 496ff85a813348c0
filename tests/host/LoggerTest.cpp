// Log files on disk: one file per logger name in the log folder, timestamped lines, the default logger's
// agent.log, many Logger objects on one name writing from many threads without mangling lines, the
// rotation by size, and folders or links that another account could have prepared.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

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

// Fixture for the tests in this file. Log folder and rotation settings are static on Logger and so
// outlive a test; SetUp points the folder at a fresh temporary one and TearDown puts both back, or
// one test's small size limit would rotate the files of the next.
class LoggerTest : public ::testing::Test {
  protected:
    void SetUp() override { Logger::setLogDirectory(logs.path().string()); }
    // GoogleTest also runs this after a failed ASSERT in the test body, and before the fixture's
    // members are destroyed, so Logger has let go of the folder name by the time the folder goes.
    void TearDown() override {
        Logger::setLogDirectory(".");
        Logger::setLogRotation(Logger::kDefaultMaxFileBytes, Logger::kDefaultKeptFiles);
    }

    // The lines of NAME.log and its rotated parts, oldest first, and the parts' sizes.
    std::vector<std::string> linesOfAllParts(const std::string& name, std::vector<uintmax_t>& sizes) {
        std::vector<std::string> lines;
        // The unsigned counter is decremented inside the condition, so the body sees kMaxKeptFiles
        // down to 0 and never wraps. A higher number means an older part and 0 is NAME.log itself:
        // with two kept parts the order is NAME.2.log, NAME.1.log, NAME.log.
        for (size_t part = Logger::kMaxKeptFiles + 1; part-- > 0;) {
            const auto file =
                logs.file(part == 0 ? name + ".log" : name + "." + std::to_string(part) + ".log");
            // Asking for the highest possible number of parts lets one helper serve any rotation
            // setting; numbers not in use are passed over and add nothing to sizes.
            if (!std::filesystem::exists(file)) continue;
            sizes.push_back(std::filesystem::file_size(file));
            for (std::string& line : readLines(file)) lines.push_back(std::move(line));
        }
        return lines;
    }

    TemporaryFolder logs;
};

// Group 1 is the level word, group 2 the logger's name, group 3 the message. The last group takes
// anything, even a second record glued on behind the first, so the concurrent tests match the
// message against a strict pattern of their own as well.
const std::regex kLine(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[(\w+)\] \[([\w.]+)\] (.*))");

TEST_F(LoggerTest, NamedLoggerWritesTimestampedLinesToItsOwnFile) {
    std::unique_ptr<Logger> logger(Logger::createInstance("pserver", 0, "pserver.log", "", false));
    logger->logLevel4("PServerPlugin.cpp[65] -> abc");
    logger->logLevel5("second");

    // The logger is still alive here, so its lines must reach the file as they are written and not
    // only when it is destroyed.
    const std::vector<std::string> lines = readLines(logs.file("pserver.log"));
    ASSERT_EQ(lines.size(), 2u);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[0], match, kLine)) << lines[0];
    EXPECT_EQ(match[1], "error");
    EXPECT_EQ(match[2], "pserver");
    EXPECT_EQ(match[3], "PServerPlugin.cpp[65] -> abc");
    ASSERT_TRUE(std::regex_match(lines[1], match, kLine)) << lines[1];
    EXPECT_EQ(match[3], "second");
    // A named logger must not bring the default logger's file into being as a side effect.
    EXPECT_FALSE(std::filesystem::exists(logs.file("agent.log")));
}

TEST_F(LoggerTest, ANewLoggerOnAnExistingFileAppends) {
    // The file has to exist before the logger is made: an opening that truncated it would leave
    // one line instead of two.
    writeFile(logs.file("support.log"), "earlier run\n");
    std::unique_ptr<Logger> logger(Logger::createInstance("support", 0, "support.log", "", false));
    logger->logLevel4("this run");
    const std::vector<std::string> lines = readLines(logs.file("support.log"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "earlier run");
    EXPECT_THAT(lines[1], HasSubstr("this run"));
}

TEST_F(LoggerTest, FileNameCannotLeaveTheLogFolder) {
    // The name tries to climb one level up. The directory part must be dropped, leaving escape.log
    // inside the folder, and the last check looks at the very place the climb would have reached.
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
    // The folder changes while the default logger already has a file open in the old one. The next
    // line must go to the new folder, without any call to reopenAll.
    Logger::setLogDirectory(other.path().string());
    Logger::getDefaultInstance()->logLevel4("moved");
    EXPECT_THAT(readFile(other.file("agent.log")), HasSubstr("moved"));
    EXPECT_THAT(readFile(logs.file("agent.log")), ::testing::Not(HasSubstr("moved")));
}

TEST_F(LoggerTest, ConcurrentLoggersOnOneNameKeepEveryLineWhole) {
    constexpr int kThreads = 8;
    constexpr int kLinesPerThread = 250;
    // Holds the name in use while the threads' loggers come and go, so that destroying one of
    // those can be seen not to close the file under another user of it.
    std::unique_ptr<Logger> survivor(Logger::createInstance("pserver", 0, "pserver.log", "", false));
    {
        // A jthread joins in its destructor, so the end of the enclosing block is the point where
        // all writers have finished; nothing may be read before it.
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
    // Leaves out the last line, the survivor's "after", which has no thread and line number.
    // Writing index + 1 rather than size() - 1 also avoids unsigned wrap-around on an empty
    // vector.
    for (size_t index = 0; index + 1 < lines.size(); ++index) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(lines[index], match, kLine)) << lines[index];
        const std::string message = match[3];
        ASSERT_TRUE(std::regex_match(message, body)) << message;
        seen.insert(message);
    }
    // Each message is unique by its thread and line number. With 2000 lines checked and 2000
    // different messages among them, none is missing and none was written twice.
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLinesPerThread));
    EXPECT_THAT(lines.back(), HasSubstr("] after"));
}

TEST_F(LoggerTest, AFileRotatesBySizeAndKeepsTheNewestParts) {
    constexpr size_t kLimit = 4096;
    // Two kept parts besides the current file: three files at most, hence the check below that
    // rotating.3.log does not exist.
    Logger::setLogRotation(kLimit, 2);
    std::unique_ptr<Logger> logger(Logger::createInstance("rotating", 0, "rotating.log", "", false));
    constexpr int kLines = 300;  // about 27 KiB: six rotations
    for (int line = 0; line < kLines; ++line)
        logger->logLevel5("line " + std::to_string(line) + " " + std::string(40, 'r'));

    EXPECT_TRUE(std::filesystem::exists(logs.file("rotating.1.log")));
    EXPECT_TRUE(std::filesystem::exists(logs.file("rotating.2.log")));
    EXPECT_FALSE(std::filesystem::exists(logs.file("rotating.3.log")));
    std::vector<uintmax_t> sizes;
    const std::vector<std::string> lines = linesOfAllParts("rotating", sizes);
    // The limit is strict: a file has to rotate before the line that would take it past 4096
    // bytes, not after it.
    for (const uintmax_t size : sizes) EXPECT_LE(size, kLimit);
    // What is kept is the newest lines, whole and in order, ending with the last one written.
    ASSERT_GT(lines.size(), 2 * kLimit / 100);
    const int first = kLines - static_cast<int>(lines.size());
    for (size_t index = 0; index < lines.size(); ++index) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(lines[index], match, kLine)) << lines[index];
        EXPECT_EQ(match[3],
                  "line " + std::to_string(first + static_cast<int>(index)) + " " + std::string(40, 'r'));
    }
}

TEST_F(LoggerTest, AFileAlreadyAtItsLimitRotatesAtTheFirstLine) {
    // Exactly as long as the limit set below, so not one more line fits. The logger must count
    // what the file already held, not just what this process wrote.
    const std::string earlier(4096, 'e');
    writeFile(logs.file("agent.log"), earlier);
    Logger::setLogRotation(4096, 3);
    Logger::getDefaultInstance()->logLevel5("first of this run");
    // Compared inside EXPECT_TRUE so that a failure prints the size and not two texts of 4096
    // characters.
    EXPECT_TRUE(readFile(logs.file("agent.1.log")) == earlier) << readFile(logs.file("agent.1.log")).size();
    const std::vector<std::string> lines = readLines(logs.file("agent.log"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr("] first of this run"));
}

TEST_F(LoggerTest, ConcurrentLoggersLoseNoLineAcrossRotations) {
    constexpr size_t kLimit = 16384;
    // Keeps as many parts as Logger allows, since a part dropped for age would look the same as
    // lost lines in the counts at the end.
    Logger::setLogRotation(kLimit, Logger::kMaxKeptFiles);
    constexpr int kThreads = 8;
    constexpr int kLinesPerThread = 250;  // about 200 KiB: a dozen rotations while all write
    {
        std::vector<std::jthread> writers;
        for (int thread = 0; thread < kThreads; ++thread) {
            writers.emplace_back([thread] {
                std::unique_ptr<Logger> logger(Logger::createInstance("busy", 0, "busy.log", "", false));
                for (int line = 0; line < kLinesPerThread; ++line) {
                    logger->logLevel4("t" + std::to_string(thread) + " n" + std::to_string(line) + " " +
                                      std::string(40, 'x'));
                }
            });
        }
    }
    std::vector<uintmax_t> sizes;
    const std::vector<std::string> lines = linesOfAllParts("busy", sizes);
    // Shows that the files really rotated many times during the writing; without that the counts
    // below would prove nothing about rotation.
    EXPECT_GT(sizes.size(), 10u);
    for (const uintmax_t size : sizes) EXPECT_LE(size, kLimit);
    std::set<std::string> seen;
    const std::regex body(R"(t\d+ n\d+ x{40})");
    for (const std::string& line : lines) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, kLine)) << line;
        const std::string message = match[3];
        ASSERT_TRUE(std::regex_match(message, body)) << message;
        seen.insert(message);
    }
    // Both counts are needed: one line lost and another doubled would still give 2000 lines, but
    // only 1999 different messages.
    EXPECT_EQ(lines.size(), static_cast<size_t>(kThreads * kLinesPerThread));
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLinesPerThread));
}

// An outside rotation renames the files; after reopenAll every logger, the default one included, writes a
// new file under the old name and nothing more goes to the renamed one.
TEST_F(LoggerTest, ReopenAllFollowsFilesRenamedByAnOutsideRotation) {
    std::unique_ptr<Logger> named(Logger::createInstance("pserver", 0, "pserver.log", "", false));
    // A second logger on the same name, to show that one reopenAll serves both and that they end
    // up in the same new file.
    std::unique_ptr<Logger> second(Logger::createInstance("pserver", 0, "pserver.log", "", false));
    named->logLevel5("before");
    Logger::getDefaultInstance()->logLevel5("agent before");
    for (const char* file : {"pserver.log", "agent.log"}) {
        // A rename does not disturb an open descriptor: until reopenAll is called, further lines
        // would follow the file to its new name.
        std::filesystem::rename(logs.file(file), logs.file(std::string(file) + ".1"));
    }

    Logger::reopenAll();
    named->logLevel5("after");
    second->logLevel4("after, second");
    Logger::getDefaultInstance()->logLevel5("agent after");

    EXPECT_THAT(readFile(logs.file("pserver.log.1")),
                ::testing::AllOf(HasSubstr("] before\n"), ::testing::Not(HasSubstr("after"))));
    const std::vector<std::string> lines = readLines(logs.file("pserver.log"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], ::testing::EndsWith("] after"));
    EXPECT_THAT(lines[1], ::testing::EndsWith("] after, second"));
    EXPECT_TRUE(std::regex_match(lines[0], kLine)) << "the line pattern holds after reopening";
    EXPECT_THAT(readFile(logs.file("agent.log.1")), ::testing::Not(HasSubstr("agent after")));
    EXPECT_THAT(readFile(logs.file("agent.log")), HasSubstr("] agent after\n"));
}

}  // namespace

namespace {

// libagenthost in a program of its own: the log folder is put to the folder test when its first file is
// opened, and no log file is written through a link, at its opening or at a rotation.
TEST_F(LoggerTest, NoLineGoesToAFolderOthersMayWriteOrThroughALink) {
    writeFile(logs.file("victim"), "victim\n");
    // One row for each way in. The error text also selects the outcome: with a text the log file
    // must be refused and the lines appear on standard error, with an empty one logging goes on in
    // the folder.
    const struct {
        const char* why;
        std::string folder;
        mode_t mode;
        std::vector<std::string> links;  // names in the folder that are links to the victim
        const char* error;               // on standard error, empty for none
    } cases[] = {
        {"a folder all may write",
         logs.file("open"),
         0777,
         {},
         "its folder is refused: others than its owner may write in it (mode 0777)"},
        {"a link under the log's name", logs.file("own"), 0700, {"linked.log"}, "cannot open log file"},
        {"a link under the name of the part a rotation makes",
         logs.file("parts"),
         0700,
         {"linked.1.log"},
         ""},
    };
    // Small enough that the 100 lines below must rotate: their messages alone come to 6690 bytes.
    // The third row depends on this, as its link is only met when linked.1.log is made.
    Logger::setLogRotation(4096, 2);
    for (const auto& row : cases) {
        // The mode is set by a separate chmod because the umask would take bits away from a mode
        // given at creation, and the first row needs the full 0777.
        std::filesystem::create_directories(row.folder);
        ::chmod(row.folder.c_str(), row.mode);
        for (const std::string& link : row.links)
            std::filesystem::create_symlink(logs.file("victim"), row.folder + "/" + link);
        Logger::setLogDirectory(row.folder);
        ::testing::internal::CaptureStderr();
        {
            // Made and destroyed while standard error is captured, so a complaint at the opening
            // is caught as well as those during the writing.
            std::unique_ptr<Logger> logger(Logger::createInstance("linked", 0, "linked.log", "", false));
            for (int line = 0; line < 100; ++line)
                logger->logLevel5("line " + std::to_string(line) + std::string(60, 'l'));
        }
        const std::string error = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(readFile(logs.file("victim")), "victim\n") << row.why;
        if (*row.error != '\0') {
            EXPECT_THAT(error, HasSubstr(row.error)) << row.why;
            EXPECT_THAT(error, HasSubstr("line 99")) << row.why << ": the lines go to standard error";
            // symlink_status looks at the name itself and not at a link's target, so both an
            // absent file and the untouched link pass, and only a real log file in the refused
            // place fails.
            EXPECT_NE(std::filesystem::symlink_status(row.folder + "/linked.log").type(),
                      std::filesystem::file_type::regular)
                << row.why;
        } else {
            EXPECT_EQ(error, "") << row.why;
            EXPECT_TRUE(std::filesystem::is_regular_file(row.folder + "/linked.1.log")) << row.why;
        }
    }
}

}  // namespace
