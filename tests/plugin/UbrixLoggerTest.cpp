// The logging facade through the real agent loggers: the id table, which records reach which log file,
// the line form, and loggers made once per name even when several threads use a name first at once.
// Each test uses its own logger id, since the cache lives for the whole process.
#include "logging/UbrixLogger.h"

#include "AgentFixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <barrier>
#include <thread>

using plugintest::linesAfter;
using plugintest::logDirectory;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::IsEmpty;

namespace {

// Sends records through short-lived UbrixLogger objects and reads back what reached the log files.
// An id is turned into a name by LoggerIdTable, the name into a shared logger by LoggerCache, and
// that logger writes to the file with the same name. A LogWatch must be made before the first
// record, because it compares against the file size at that moment. The table and line-format
// tests need no files.
std::filesystem::path logFile(const std::string& name) {
    return logDirectory() / (name + ".log");
}

// What a logger's file gained while the test ran.
class LogWatch {
  public:
    explicit LogWatch(const std::string& name) : path(logFile(name)), start(plugintest::fileSize(path)) {}
    // The file is read anew on each call, so records written after an earlier call are included.
    std::vector<std::string> newLines() const { return linesAfter(path, start); }

  private:
    // The path must stay declared before the size: members are initialised in declaration order,
    // and the size is taken from this path.
    std::filesystem::path path;
    std::uintmax_t start;
};

TEST(LoggerIdTableTest, HoldsTheEightLoggerNames) {
    const std::map<int32_t, std::string> expected{
        {0, "pserver"},     {1, "selfUpdate"}, {2, "errorLog"}, {3, "provisioningApplication"},
        {4, "userManager"}, {5, "backend"},    {6, "support"},  {7, "agentManager"}};
    EXPECT_EQ(LoggerIdTable::getInstance().entries(), expected);
    // 8 and -1 are the ids just outside the table's range of 0 to 7; both give null, not an empty
    // name.
    EXPECT_EQ(LoggerIdTable::getInstance().findName(8), nullptr);
    EXPECT_EQ(LoggerIdTable::getInstance().findName(-1), nullptr);
}

TEST(UbrixLoggerLineTest, NamesTheFileAfterItsLastBackslash) {
    // The text after the last backslash is kept, so "a/b\c/d.cpp" becomes "c/d.cpp", a name
    // without a backslash stays whole, and "dir\" leaves nothing before the bracket. Negative line
    // numbers are printed as they are.
    struct Case {
        const char* sourceFile;
        int32_t line;
        const char* message;
        const char* expected;
    } cases[] = {
        {"..\\..\\src\\plugin\\PServerPlugin.cpp", 65, "abc", "PServerPlugin.cpp[65] -> abc"},
        {"C:\\build\\web\\HTTPServer.cpp", 7, "x y", "HTTPServer.cpp[7] -> x y"},
        // Forward slashes are not separators.
        {"front/HTTPServer.cpp", 12, "m", "front/HTTPServer.cpp[12] -> m"},
        {"a/b\\c/d.cpp", 3, "m", "c/d.cpp[3] -> m"},
        {"PServerPlugin.cpp", 0, "", "PServerPlugin.cpp[0] -> "},
        {"dir\\", -4, "m", "[-4] -> m"},
    };
    for (const Case& row : cases)
        EXPECT_EQ(UbrixLogger::formatLine(row.sourceFile, row.line, row.message), row.expected);
}

TEST(UbrixLoggerTest, LevelFourRecordWritesOneLineToItsLoggersFile) {
    plugintest::testRoot();
    const LogWatch log("pserver");
    // The number is passed as an ordinary argument, so the test only needs the same value in the
    // record and in the expected text.
    const int32_t line = __LINE__ + 1;
    // The temporary lives until the end of the statement, so the appended pieces join its message
    // and come out as the one line "abc and more".
    UbrixLogger(0, "..\\src\\PServerPlugin.cpp", 4, line, "abc") << " and" << std::string(" more");
    const std::shared_ptr<Logger> first = LoggerCache::getInstance().findLogger("pserver");
    ASSERT_NE(first, nullptr);

    UbrixLogger(0, UBRIX_SOURCE_FILE, 4, 99, "second");
    // The pointers are compared, not the names: a second record must reuse the cached logger.
    EXPECT_EQ(LoggerCache::getInstance().findLogger("pserver"), first);
    EXPECT_THAT(log.newLines(),
                ElementsAre(EndsWith("PServerPlugin.cpp[" + std::to_string(line) + "] -> abc and more"),
                            EndsWith("UbrixLoggerTest.cpp[99] -> second")));
}

TEST(UbrixLoggerTest, LevelFiveRecordIsWrittenAndEmptyMessageKeepsThePrefix) {
    plugintest::testRoot();
    const LogWatch log("support");
    // Id 6 is "support". With no message the line still carries the file name, the number and the
    // arrow.
    UbrixLogger(6, "x\\Support.cpp", 5, 10, "");
    EXPECT_THAT(log.newLines(), ElementsAre(EndsWith("Support.cpp[10] -> ")));
}

TEST(UbrixLoggerTest, OtherLevelsCreateTheLoggerButWriteNothing) {
    plugintest::testRoot();
    const LogWatch log("agentManager");
    // These levels lie on both sides of 4 and 5, the two that are written. The logger is made
    // whatever the level, so its file exists yet gains no line.
    for (int32_t level : {-1, 0, 1, 3, 6}) UbrixLogger(7, "x\\Agent.cpp", level, 1, "not written");
    EXPECT_NE(LoggerCache::getInstance().findLogger("agentManager"), nullptr);
    EXPECT_TRUE(std::filesystem::exists(logFile("agentManager")));
    EXPECT_THAT(log.newLines(), IsEmpty());
}

TEST(UbrixLoggerTest, UnknownIdsWriteNothingAndCreateNoLogger) {
    plugintest::testRoot();
    // Lists the table's names that already have a logger. A logger under some other name would not
    // show up here; the count of files in the log directory covers that case.
    auto cachedNames = [] {
        std::vector<std::string> names;
        for (const auto& [id, name] : LoggerIdTable::getInstance().entries())
            if (LoggerCache::getInstance().findLogger(name) != nullptr) names.push_back(name);
        return names;
    };
    // Earlier tests may have left loggers and files behind, so the state is compared before and
    // after instead of being expected empty.
    const std::vector<std::string> namesBefore = cachedNames();
    const auto filesBefore = std::distance(std::filesystem::directory_iterator(logDirectory()), {});
    for (int32_t id : {8, 9, 100, -1}) UbrixLogger(id, "x\\Unknown.cpp", 4, 1, "lost");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(logDirectory()), {}), filesBefore);
    EXPECT_EQ(cachedNames(), namesBefore);
}

TEST(UbrixLoggerTest, ConcurrentFirstUseOfANameMakesOneLoggerAndLosesNoLine) {
    plugintest::testRoot();
    const LogWatch log("provisioningApplication");
    constexpr int kThreads = 8;
    constexpr int kRecordsPerThread = 25;
    // Holds the threads until all eight have arrived, so that their first uses of the name fall
    // together.
    std::barrier start(kThreads);
    // Sized in advance so that each thread writes only its own element and needs no lock.
    std::vector<std::shared_ptr<Logger>> seen(kThreads);
    {
        // The jthread destructors join at the end of this block, so every record is written and
        // every element of seen is filled before the checks below.
        std::vector<std::jthread> threads;
        for (int index = 0; index < kThreads; ++index)
            threads.emplace_back([&, index] {
                start.arrive_and_wait();
                for (int record = 0; record < kRecordsPerThread; ++record)
                    UbrixLogger(3, "x\\Race.cpp", 4, index, "record");
                seen[index] = LoggerCache::getInstance().findLogger("provisioningApplication");
            });
    }
    ASSERT_NE(seen[0], nullptr);
    EXPECT_THAT(seen, Each(seen[0]));
    const std::vector<std::string> lines = log.newLines();
    // Eight threads with 25 records each must give 200 lines; a second logger or a lost write
    // would show up as a different count.
    EXPECT_EQ(lines.size(), static_cast<size_t>(kThreads * kRecordsPerThread));
    // The thread's index serves as the line number, hence the range 0 to 7. A line cut short or
    // run together with another at its end would not match.
    EXPECT_THAT(lines, Each(testing::ContainsRegex("Race\\.cpp\\[[0-7]\\] -> record$")));
}

}  // namespace
