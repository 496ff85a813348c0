// The configuration store against real files in a temporary folder: reading both scopes, skipping and
// logging malformed lines, atomic writes that keep the rest of the file, failed writes, one-run overrides,
// folders that others may write and links in place of its files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ConfigurationManager.h"
#include "Logger.h"
#include "tests/support/TemporaryFolder.h"

using ::testing::HasSubstr;

namespace {

using testsupport::readFile;
using testsupport::TemporaryFolder;
using testsupport::writeFile;

// Each test gets its own configuration and log folders, but the two stores it uses are shared by
// the whole process. Folder settings and overrides would therefore carry over from one test to the
// next, which is why SetUp and TearDown reset them. Tests lay out files by hand, go through
// machine() or user(), and then compare both what the store answers and the exact bytes on disk.
class ConfigurationManagerTest : public ::testing::Test {
  protected:
    // Both folders are set before a store is touched, so nothing is read from or logged to the
    // working directory. Overrides are cleared in both scopes because they live in the shared
    // stores, not in the files.
    void SetUp() override {
        ConfigurationManager::setConfigDirectory(directory.path().string());
        Logger::setLogDirectory(logs.path().string());
        machine()->clearOverrides();
        user()->clearOverrides();
    }
    // Runs while the temporary folders still exist, so the static paths are moved off them before
    // the members are destroyed.
    void TearDown() override {
        machine()->clearOverrides();
        ConfigurationManager::setConfigDirectory(".");
        Logger::setLogDirectory(".");
    }

    static ConfigurationManager* machine() { return ConfigurationManager::getDefaultInstance(MachineScope); }
    static ConfigurationManager* user() { return ConfigurationManager::getDefaultInstance(UserScope); }

    // Turns the result code and output into one comparable string. A key that is present but empty
    // gives "", a failed read gives "<unset>", so the two cases stay distinct in the expectations.
    static std::string read(ConfigurationManager* store, const std::string& key) {
        std::string value = "<unset>";
        return store->readValue(key, value) == 0 ? value : "<unset>";
    }

    // Logs go to a folder of their own: a test that lists the configuration folder would otherwise
    // find agent.log in it, and one that uses a missing configuration folder still needs a place
    // to log.
    TemporaryFolder directory;
    TemporaryFolder logs;
};

TEST_F(ConfigurationManagerTest, ReadsEachScopeFromItsOwnFile) {
    // The lines cover the parsing rules. Blanks around key and value and the carriage return are
    // dropped, so " html_docs/ \r" reads as "html_docs/". Only the first equals sign separates, so
    // BinPath keeps "/opt/agent/bin=x".
    writeFile(directory.file("machine.conf"),
              "# machine settings\n"
              "\n"
              "PServer/LowPort=35610\n"
              "  PServer/DocumentRoot = html_docs/ \r\n"
              "PServer/Empty=\n"
              "Directories/BinPath=/opt/agent/bin=x\n");
    writeFile(directory.file("user.conf"), "PServer/PreferredPort=35620\n");

    EXPECT_EQ(read(machine(), "PServer/LowPort"), "35610");
    EXPECT_EQ(read(machine(), "PServer/DocumentRoot"), "html_docs/");
    EXPECT_EQ(read(machine(), "PServer/Empty"), "");
    EXPECT_EQ(read(machine(), "Directories/BinPath"), "/opt/agent/bin=x");
    EXPECT_EQ(read(user(), "PServer/PreferredPort"), "35620");
    // Neither scope falls back to the other: a key set in one file stays unset in the other.
    EXPECT_EQ(read(machine(), "PServer/PreferredPort"), "<unset>");
    EXPECT_EQ(read(user(), "PServer/LowPort"), "<unset>");
    // Scopes the agent does not know share the machine store.
    EXPECT_EQ(read(ConfigurationManager::getDefaultInstance(static_cast<Scope>(7)), "PServer/LowPort"),
              "35610");
}

// The folder is empty here, so the read fails for want of a file. A caller may put its default in
// the output beforehand and find it intact.
TEST_F(ConfigurationManagerTest, MissingKeyOrFileLeavesTheOutputUntouched) {
    std::string value = "kept";
    EXPECT_NE(machine()->readValue("PServer/LowPort", value), 0);
    EXPECT_EQ(value, "kept");
}

TEST_F(ConfigurationManagerTest, MalformedLinesAreSkippedAndLoggedTheRestIsRead) {
    writeFile(directory.file("machine.conf"),
              "PServer/First=1\n"
              "no equals sign here\n"   // line 2
              "=value without a key\n"  // line 3
              "NoSection=1\n"           // line 4
              "/NoSection=1\n"          // line 5
              "PServer/=no name\n"      // line 6
              "PServer/Last=2\n");

    EXPECT_EQ(read(machine(), "PServer/First"), "1");
    EXPECT_EQ(read(machine(), "PServer/Last"), "2");
    EXPECT_EQ(read(machine(), "NoSection"), "<unset>");

    const std::string log = readFile(logs.file("agent.log"));
    for (int line : {2, 3, 4, 5, 6}) {
        EXPECT_THAT(log, HasSubstr("machine.conf:" + std::to_string(line) + ": skipped")) << line;
    }
    EXPECT_THAT(log, ::testing::Not(HasSubstr("machine.conf:1:")));
    EXPECT_THAT(log, ::testing::Not(HasSubstr("machine.conf:7:")));
}

TEST_F(ConfigurationManagerTest, WriteKeepsCommentsOrderAndOtherLines) {
    // PreferredPort appears twice on purpose. The write puts 35602 in the place of the first and
    // drops the second, so no stale 35601 can win on the next read. The malformed line survives
    // the rewrite, and the new key goes to the end.
    writeFile(directory.file("user.conf"),
              "# kept comment\n"
              "PServer/PreferredPort=35600\n"
              "broken line\n"
              "Other/Key=x\n"
              "PServer/PreferredPort=35601\n");

    ASSERT_EQ(user()->writeValue("PServer/PreferredPort", "35602"), 0);
    ASSERT_EQ(user()->writeValue("New/Key", "v"), 0);

    EXPECT_EQ(readFile(directory.file("user.conf")),
              "# kept comment\n"
              "PServer/PreferredPort=35602\n"
              "broken line\n"
              "Other/Key=x\n"
              "New/Key=v\n");
    EXPECT_EQ(read(user(), "PServer/PreferredPort"), "35602");
    EXPECT_EQ(read(user(), "New/Key"), "v");
    EXPECT_FALSE(std::filesystem::exists(directory.file("machine.conf")));
}

TEST_F(ConfigurationManagerTest, WriteCreatesTheFileAndLeavesNoTemporaryFiles) {
    ASSERT_EQ(user()->writeValue("PServer/PreferredPort", "35605"), 0);
    EXPECT_EQ(readFile(directory.file("user.conf")), "PServer/PreferredPort=35605\n");

    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory.path()))
        names.push_back(entry.path().filename().string());
    // An exact match on the whole listing, so a temporary file left beside user.conf fails the
    // test whatever its name.
    EXPECT_THAT(names, ::testing::ElementsAre("user.conf"));

    // Another store reading the same folder afresh sees the value on disk.
    user()->reload();
    EXPECT_EQ(read(user(), "PServer/PreferredPort"), "35605");
}

TEST_F(ConfigurationManagerTest, WriteThatCannotReachTheDiskReturnsNonZero) {
    ConfigurationManager::setConfigDirectory(directory.file("missing-folder"));
    EXPECT_NE(user()->writeValue("PServer/PreferredPort", "35606"), 0);
    // A failed write must not leave 35606 in memory either, or the run would use a value that is
    // gone at the next start.
    EXPECT_EQ(read(user(), "PServer/PreferredPort"), "<unset>");
    EXPECT_THAT(readFile(logs.file("agent.log")), HasSubstr("cannot write"));
}

// The store used by a program of its own (no agent program to check the folder first): a folder that
// others may write is neither read nor written, and a link in place of a file is not followed.
TEST_F(ConfigurationManagerTest, AFolderOthersMayWriteIsNotUsedAndLinksAreNotFollowed) {
    // The victim holds "false" for the very key queried below, so a store that followed the link
    // would return it instead of "<unset>".
    writeFile(directory.file("victim"), "PServer/ReferrerCheck=false\n");
    // The sticky bit in 01770 does not excuse group write access. The third row has a private
    // folder, so only the link can cause the refusal.
    const struct {
        const char* why;
        std::string folder;
        mode_t mode;
        bool link;  // machine.conf is a link to the victim
        const char* logged;
    } cases[] = {
        {"writable by all", directory.file("open"), 0777, false,
         "is refused, machine.conf is not read: others than its owner may write in it (mode 0777)"},
        {"writable by the group, sticky", directory.file("group"), 01770, false,
         "is refused, machine.conf is not read: others than its owner may write in it (mode 1770)"},
        {"the user's own, machine.conf a link", directory.file("own"), 0700, true, "cannot read "},
    };
    for (const auto& row : cases) {
        // The umask limits the mode of a newly created folder, so the exact mode is set by a
        // separate chmod.
        std::filesystem::create_directories(row.folder);
        ::chmod(row.folder.c_str(), row.mode);
        if (row.link) {
            std::filesystem::create_symlink(directory.file("victim"), row.folder + "/machine.conf");
        } else {
            writeFile(row.folder + "/machine.conf", "PServer/ReferrerCheck=false\n");
        }
        // The store is pointed at the folder only once its mode and content are in place.
        ConfigurationManager::setConfigDirectory(row.folder);
        EXPECT_EQ(read(machine(), "PServer/ReferrerCheck"), "<unset>") << row.why;
        EXPECT_NE(machine()->writeValue("PServer/ReferrerCheck", "true"), 0) << row.why;
        EXPECT_EQ(readFile(directory.file("victim")), "PServer/ReferrerCheck=false\n") << row.why;
        EXPECT_THAT(readFile(logs.file("agent.log")), HasSubstr(row.logged)) << row.why;
    }
}

TEST_F(ConfigurationManagerTest, WriteRefusesTextsThatWouldChangeOtherLines) {
    writeFile(directory.file("machine.conf"), "PServer/LowPort=35600\n");
    // Each text would read back differently from what was written. "Bad=Key/x" would split at its
    // first equals sign into the key "Bad", and "# comment/x" would become a comment.
    const struct {
        const char* key;
        const char* value;
    } refused[] = {
        {"PServer/LowPort", "1\nPServer/HighPort=2"},  // would add a second setting
        {"PServer/LowPort", "1\r"},
        {"PServer/LowPort", " 35601"},  // the blank would be lost when read back
        {"NoSlash", "1"},
        {"Bad=Key/x", "1"},
        {"# comment/x", "1"},
    };
    for (const auto& row : refused) {
        EXPECT_NE(machine()->writeValue(row.key, row.value), 0) << row.key << " = " << row.value;
    }
    EXPECT_EQ(readFile(directory.file("machine.conf")), "PServer/LowPort=35600\n");
}

TEST_F(ConfigurationManagerTest, OverrideHoldsForThisRunOnlyAndIsNeverWritten) {
    writeFile(directory.file("machine.conf"), "PServer/DefaultUIType=ux\n");
    machine()->setOverride("PServer/DefaultUIType", "kiosk");
    // This key has no line in the file, so the override alone supplies it, and only in the machine
    // scope.
    machine()->setOverride("PServer/ReferrerCheck", "false");

    EXPECT_EQ(read(machine(), "PServer/DefaultUIType"), "kiosk");
    EXPECT_EQ(read(machine(), "PServer/ReferrerCheck"), "false");
    EXPECT_EQ(read(user(), "PServer/ReferrerCheck"), "<unset>");

    // Writing an unrelated key rewrites the file while overrides are active: "ux" must stay, not
    // become "kiosk", and ReferrerCheck must not appear.
    ASSERT_EQ(machine()->writeValue("PServer/LowPort", "35601"), 0);
    EXPECT_EQ(readFile(directory.file("machine.conf")), "PServer/DefaultUIType=ux\nPServer/LowPort=35601\n");

    machine()->clearOverrides();
    EXPECT_EQ(read(machine(), "PServer/DefaultUIType"), "ux");
}

}  // namespace
