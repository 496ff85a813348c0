// Port selection against real sockets: ports of the pool are held busy by listening sockets of the
// test, the way a running server holds them, and the choice and its write-back are read from the real
// configuration files. Runs under the port_pool resource lock.
#include "plugin/StartupSettings.h"

#include "AgentFixture.h"
#include "tests/support/LoopbackSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

using plugintest::AgentFixture;
using plugintest::readFile;
using ::testing::Contains;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

namespace {

// A socket listening on 127.0.0.1:port for as long as it lives.
class BusyPort {
  public:
    // The body sets bound because that member is declared before fd: in the initialiser list it
    // would be worked out from an fd not yet set. A failed bind does not throw, so callers have to
    // check bound.
    explicit BusyPort(uint16_t port) : fd(loopback::listenLoopback(port, 1)) { bound = fd >= 0; }
    ~BusyPort() {
        if (fd >= 0) close(fd);
    }
    // A copy would own the same descriptor, and the first of the two to be destroyed would free
    // the port while the other still counts on it.
    BusyPort(const BusyPort&) = delete;
    BusyPort& operator=(const BusyPort&) = delete;
    bool bound = false;

  private:
    int fd;
};

// The inode number tells whether a file was replaced, even when its text is the same. A path that
// cannot be read gives 0, so two missing files compare equal.
ino_t inodeOf(const std::filesystem::path& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

class PortSelectionTest : public AgentFixture {
  protected:
    // Adds to the ports already held. The assertion returns from this helper only: the test fails
    // but goes on running with the remaining ports not held.
    void hold(std::initializer_list<uint16_t> ports) {
        for (uint16_t port : ports) {
            busy.push_back(std::make_unique<BusyPort>(port));
            ASSERT_TRUE(busy.back()->bound) << "port " << port << " is used outside this test";
        }
    }
    void release() { busy.clear(); }
    // GoogleTest builds a new fixture object for each test, so ports still held at the end are
    // freed with it.
    std::vector<std::unique_ptr<BusyPort>> busy;
};

TEST_F(PortSelectionTest, ProbeFailsForAPortInUseAndPassesOnceItIsFree) {
    // The probe must not keep the port itself, or the hold on the next line would fail.
    EXPECT_TRUE(StartupSettings::probePort(35600));
    hold({35600});
    EXPECT_FALSE(StartupSettings::probePort(35600));
    release();
    EXPECT_TRUE(StartupSettings::probePort(35600));
    // Binding to port 0 normally succeeds, as the system then picks any free port, so a plain bind
    // attempt would not refuse it.
    EXPECT_FALSE(StartupSettings::probePort(0));
}

TEST_F(PortSelectionTest, EmptyConfigurationWithTheFirstPortFreeTakesItAndSavesNothing) {
    EXPECT_EQ(StartupSettings::selectPort(), "35600");
    EXPECT_FALSE(std::filesystem::exists(configDirectory / "user.conf"));
    EXPECT_THAT(newAgentLogLines(), IsEmpty());
}

TEST_F(PortSelectionTest, FirstPortBusyTakesTheNextFreeOneAndSavesItAsPreferred) {
    hold({35600, 35601});
    EXPECT_EQ(StartupSettings::selectPort(), "35602");
    EXPECT_EQ(storedValue("user.conf", "PServer/PreferredPort"), "35602");
    EXPECT_EQ(storedValue("machine.conf", "PServer/PreferredPort"), std::nullopt);
}

TEST_F(PortSelectionTest, BusyStoredPreferredPortFallsBackToThePoolAndKeepsTheStoredValue) {
    writeUserConfig({"PServer/PreferredPort=35650"});
    // Port 35600 is chosen here without being saved. The stored text alone could not tell an
    // untouched file from one rewritten with the same 35650, so the inode is compared as well.
    const ino_t before = inodeOf(configDirectory / "user.conf");
    hold({35650});
    EXPECT_EQ(StartupSettings::selectPort(), "35600");
    EXPECT_EQ(storedValue("user.conf", "PServer/PreferredPort"), "35650");
    // 35600 is never written back: the file was not rewritten.
    EXPECT_EQ(inodeOf(configDirectory / "user.conf"), before);
}

TEST_F(PortSelectionTest, FreeStoredPreferredPortIsUsedAndWrittenBackAgain) {
    writeUserConfig({"# kept by the store", "PServer/PreferredPort=35650"});
    const ino_t before = inodeOf(configDirectory / "user.conf");
    EXPECT_EQ(StartupSettings::selectPort(), "35650");
    EXPECT_EQ(storedValue("user.conf", "PServer/PreferredPort"), "35650");
    // The value is 35650 before and after, so only a new inode shows that a write took place. This
    // relies on the store replacing the file; writing in place would keep the inode and fail here.
    EXPECT_NE(inodeOf(configDirectory / "user.conf"), before);
}

TEST_F(PortSelectionTest, PreferredPortIsReadFromTheUserScopeOnly) {
    // 35650 is free and would be the answer if the machine scope counted for this key.
    writeMachineConfig({"PServer/PreferredPort=35650"});
    EXPECT_EQ(StartupSettings::selectPort(), "35600");
}

TEST_F(PortSelectionTest, PreferredPortOutsideThePoolSearchesFromTheLowPort) {
    writeUserConfig({"PServer/PreferredPort=8080"});
    EXPECT_EQ(StartupSettings::selectPort(), "35600");
    EXPECT_EQ(storedValue("user.conf", "PServer/PreferredPort"), "8080");

    // The second half needs the same start with 35600 busy: the search then moves to 35601, and
    // that choice does overwrite the stored 8080.
    useFreshConfigDirectory();
    writeUserConfig({"PServer/PreferredPort=8080"});
    hold({35600});
    EXPECT_EQ(StartupSettings::selectPort(), "35601");
    EXPECT_EQ(storedValue("user.conf", "PServer/PreferredPort"), "35601");
}

TEST_F(PortSelectionTest, ConfiguredPoolIsSearchedInAscendingOrder) {
    // Both limits come from the machine scope, while the choice is saved in the user scope. With
    // 35700 and 35701 held, the third port of the pool is the first free one.
    writeMachineConfig({"PServer/LowPort=35700", "PServer/HighPort=35705"});
    hold({35700, 35701});
    EXPECT_EQ(StartupSettings::selectPort(), "35702");
    EXPECT_EQ(storedValue("user.conf", "PServer/PreferredPort"), "35702");
}

// The pool is the pool: a preferred port outside it is never served, even when it is free and nothing
// of the pool is.
TEST_F(PortSelectionTest, NoFreePortOfThePoolGivesNoPortAndSavesNothing) {
    const struct {
        const char* why;
        std::vector<std::string> machine;
        std::vector<std::string> user;
        std::initializer_list<uint16_t> held;
        // The pool as the log message prints it, low port first, even when the limits are
        // reversed.
        const char* pool;
    } cases[] = {
        {"low port above high port",
         {"PServer/LowPort=35700", "PServer/HighPort=35650"},
         {"PServer/PreferredPort=8080"},
         {},
         "35700-35650"},
        {"whole pool busy, default preferred port",
         {"PServer/LowPort=35610", "PServer/HighPort=35612"},
         {},
         {35610, 35611, 35612},
         "35610-35612"},
        {"one-port pool busy, preferred port free just past it",
         {"PServer/LowPort=35795", "PServer/HighPort=35795"},
         {"PServer/PreferredPort=35796"},
         {35795},
         "35795-35795"},
    };
    for (const auto& row : cases) {
        useFreshConfigDirectory();
        writeMachineConfig(row.machine);
        // A row without user settings starts with no user.conf at all.
        if (!row.user.empty()) writeUserConfig(row.user);
        release();
        hold(row.held);
        // The whole text is compared, not just the preferred port, so any other change to the file
        // would show too.
        const std::string userBefore = readFile(configDirectory / "user.conf");
        EXPECT_EQ(StartupSettings::selectPort(), "") << row.why;
        EXPECT_EQ(readFile(configDirectory / "user.conf"), userBefore) << row.why;
        // Lines logged by earlier rows can still be in this list; the pool text in the pattern
        // ties the match to the current row.
        EXPECT_THAT(newAgentLogLines(),
                    Contains(MatchesRegex(
                        ".*StartupSettings\\.cpp\\[[0-9]+\\] -> PServerPlugin: no port of the pool " +
                        std::string(row.pool) + " can be bound; the server is not started")))
            << row.why;
    }
}

TEST_F(PortSelectionTest, PortTextsThatDoNotConvertTakeTheirDefaults) {
    // "low" is not a number and 70000 is above 65535, the highest port. With 35600 held, the
    // answer 35601 shows the search starting from the default low port.
    writeMachineConfig({"PServer/LowPort=low", "PServer/HighPort=70000"});
    writeUserConfig({"PServer/PreferredPort=none"});
    hold({35600});
    EXPECT_EQ(StartupSettings::selectPort(), "35601");
    EXPECT_EQ(storedValue("user.conf", "PServer/PreferredPort"), "35601");
}

TEST_F(PortSelectionTest, FailedWriteBackIsLogged) {
    // A configuration folder that does not exist reads as empty and refuses every write.
    ConfigurationManager::setConfigDirectory((configDirectory / "missing").string());
    // Without this the choice would be 35600, which is not saved, and no write could fail. The
    // chosen port is still returned when saving it fails.
    hold({35600});
    EXPECT_EQ(StartupSettings::selectPort(), "35601");
    EXPECT_THAT(
        newAgentLogLines(),
        Contains(MatchesRegex(
            ".*StartupSettings\\.cpp\\[[0-9]+\\] -> PServerPlugin: Preferred port couldn't be saved: $")));
}

}  // namespace
