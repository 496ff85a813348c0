// pserver-agent's folders against what another account can prepare, run as a real process with the
// listening test plug-in (as root, the other account is `nobody`): folders of another account, or that
// others may write, are refused with exit 1 and a line naming the folder and why, and nothing planted
// in them is written through or read; an XDG_RUNTIME_DIR of another account is passed over with a
// warning; links planted in the user's own folders are never followed; what the agent makes is 0700 and
// 0600.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <thread>

#include "tests/support/AgentProcess.h"
#include "tests/support/TemporaryFolder.h"

using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::readFile;
using testsupport::TemporaryFolder;
using testsupport::writeFile;

namespace {

const char kVictimText[] = "the victim's own text\n";
const char kPlantedAddress[] = "http://127.0.0.1:1/";

std::string listeningPlugin() {
    return std::string(TEST_PLUGIN_DIR) + "/host_test_listening_plugin.so";
}

unsigned modeOf(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 ? (status.st_mode & 07777) : 0u;
}

class AgentFoldersTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to make folders of another account";
        nobody = testsupport::nobody();
        // A shared folder as /tmp is, and in it a folder that another account made for everyone.
        shared = work.file("shared");
        std::filesystem::create_directories(shared);
        ::chmod(shared.c_str(), 01777);
        hostile = shared + "/pserver";
        std::filesystem::create_directories(hostile);
        ASSERT_EQ(::chown(hostile.c_str(), nobody.uid, nobody.gid), 0);
        ::chmod(hostile.c_str(), 0777);
        writeFile(victim(), kVictimText);
    }

    std::string victim() const { return work.file("victim.txt"); }

    // Plants a link of the other account at path, pointing at the victim.
    void plantLink(const std::string& path) const {
        ASSERT_EQ(::symlink(victim().c_str(), path.c_str()), 0) << path;
        ASSERT_EQ(::lchown(path.c_str(), nobody.uid, nobody.gid), 0);
    }

    // The listening agent with the given folders; the ones not given are the test's own.
    std::vector<std::string> arguments(const std::map<std::string, std::string>& folders) const {
        std::map<std::string, std::string> all = {{"--config-dir", work.file("config")},
                                                  {"--log-dir", work.file("log")},
                                                  {"--runtime-dir", work.file("run")}};
        for (const auto& [option, folder] : folders) all[option] = folder;
        std::vector<std::string> list;
        for (const auto& [option, folder] : all) {
            if (folder.empty()) continue;
            list.push_back(option);
            list.push_back(folder);
        }
        for (const char* argument : {"--no-sample-service", "--plugin"}) list.push_back(argument);
        list.push_back(listeningPlugin());
        return list;
    }

    static testsupport::AgentProcess::Options environment(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> entries = {"PATH=/usr/bin:/bin"};
        entries.insert(entries.end(), extra.begin(), extra.end());
        return {"", {}, true, entries};
    }

    // The name of the runtime file an agent on work/config uses, from one run in the test's own folders.
    std::string runtimeFileName() {
        testsupport::AgentProcess agent(testsupport::agentProgram(), arguments({}), environment());
        EXPECT_NE(agent.waitForServingPort(), 0) << agent.errorOutput();
        // The status file (and, while it is replaced, its temporary) lies beside the runtime file.
        std::string name;
        for (const auto& entry : std::filesystem::directory_iterator(work.file("run"))) {
            if (entry.path().extension() == ".run") name = entry.path().filename().string();
        }
        EXPECT_EQ(agent.stop(), 0);
        return name;
    }

    TemporaryFolder work;
    testsupport::UserIds nobody{};
    std::string shared;
    std::string hostile;
};

TEST_F(AgentFoldersTest, FoldersOfAnotherAccountOrThatOthersMayWriteAreRefusedAndNothingInThemIsUsed) {
    const std::string runtimeName = runtimeFileName();
    ASSERT_FALSE(runtimeName.empty());
    int heldLock = -1;
    const std::string ofNobody =
        "it belongs to nobody (uid " + std::to_string(nobody.uid) + "), not to root (uid 0)";
    const struct {
        const char* why;
        std::map<std::string, std::string> folders;
        std::vector<std::string> variables;
        std::function<void()> plant;
        std::string refusal;  // the line on standard error
    } shapes[] = {
        {"--runtime-dir: a link under the runtime file's name",
         {{"--runtime-dir", hostile}},
         {},
         [&] { plantLink(hostile + "/" + runtimeName); },
         "the runtime folder " + hostile + " is refused: " + ofNobody},
        {"--runtime-dir: a runtime file the other account holds locked, naming an address of its choosing",
         {{"--runtime-dir", hostile}},
         {},
         [&] {
             const std::string file = hostile + "/" + runtimeName;
             writeFile(file, std::string(kPlantedAddress) + "\n1\n");
             ASSERT_EQ(::chown(file.c_str(), nobody.uid, nobody.gid), 0);
             heldLock = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
             struct flock lock {};
             lock.l_type = F_WRLCK;
             lock.l_whence = SEEK_SET;
             ASSERT_EQ(::fcntl(heldLock, F_SETLK, &lock), 0);
         },
         "the runtime folder " + hostile + " is refused: " + ofNobody},
        {"--log-dir: a link under agent.log",
         {{"--log-dir", hostile}},
         {},
         [&] { plantLink(hostile + "/agent.log"); },
         "the log folder " + hostile + " is refused: " + ofNobody},
        {"--config-dir: a machine.conf of the other account's",
         {{"--config-dir", hostile}},
         {},
         [&] {
             writeFile(hostile + "/machine.conf", "Test/Greeting=planted\nPServer/ReferrerCheck=false\n");
         },
         "the configuration folder " + hostile + " is refused: " + ofNobody},
        {"XDG_CONFIG_HOME: the shared folder, its pserver/ the other account's",
         {{"--config-dir", ""}},
         {"HOME=" + work.file("home"), "XDG_CONFIG_HOME=" + shared},
         [&] { writeFile(hostile + "/machine.conf", "Test/Greeting=planted\n"); },
         "the configuration folder " + hostile + " is refused: " + ofNobody},
        {"--log-dir: the shared folder itself",
         {{"--log-dir", shared}},
         {},
         [] {},
         "the log folder " + shared + " is refused: others than its owner may write in it (mode 1777)"},
    };
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.why);
        std::filesystem::remove_all(hostile);
        std::filesystem::create_directories(hostile);
        ASSERT_EQ(::chown(hostile.c_str(), nobody.uid, nobody.gid), 0);
        ::chmod(hostile.c_str(), 0777);
        writeFile(victim(), kVictimText);
        shape.plant();
        testsupport::AgentProcess agent(testsupport::agentProgram(), arguments(shape.folders),
                                        environment(shape.variables));
        const int code = agent.waitForExit();
        if (code != 1) agent.stop();
        EXPECT_EQ(code, 1);
        const std::string error = agent.errorOutput();
        EXPECT_EQ(error, "pserver-agent: " + shape.refusal + "\n");
        EXPECT_THAT(agent.remainingOutput(), Not(HasSubstr("Serving")));
        EXPECT_EQ(readFile(victim()), kVictimText);
        EXPECT_THAT(readFile(work.file("log/listening_plugin.log")), Not(HasSubstr("greeting planted")));
        if (heldLock >= 0) ::close(heldLock);
        heldLock = -1;
    }
}

TEST_F(AgentFoldersTest, AnXdgRuntimeDirOfAnotherAccountIsPassedOverWithAWarning) {
    const std::string foreign = work.file("foreign-run");
    std::filesystem::create_directories(foreign);
    ASSERT_EQ(::chown(foreign.c_str(), nobody.uid, nobody.gid), 0);
    ::chmod(foreign.c_str(), 0700);
    const std::string state = work.file("state");
    testsupport::AgentProcess agent(
        testsupport::agentProgram(), arguments({{"--runtime-dir", ""}}),
        environment({"HOME=" + work.file("home"), "XDG_STATE_HOME=" + state, "XDG_RUNTIME_DIR=" + foreign}));
    const int port = agent.waitForServingPort();
    ASSERT_NE(port, 0) << agent.errorOutput();
    EXPECT_TRUE(std::filesystem::is_empty(foreign));
    // The next place: the user's folder under /run/user when there is one, else the state folder.
    const std::string next =
        std::filesystem::is_directory("/run/user/0") ? "/run/user/0/pserver" : state + "/pserver";
    // The address is written to the file just after the line is printed.
    bool found = false;
    for (int poll = 0; poll < 500 && !found; ++poll) {
        for (const auto& entry : std::filesystem::directory_iterator(next))
            found = found ||
                    readFile(entry.path()).starts_with("http://127.0.0.1:" + std::to_string(port) + "/\n");
        if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(found) << next;
    EXPECT_EQ(agent.stop(), 0);
    EXPECT_EQ(agent.errorOutput(), "pserver-agent: XDG_RUNTIME_DIR " + foreign +
                                       " is ignored: it belongs to nobody (uid " +
                                       std::to_string(nobody.uid) + "), not to root (uid 0)\n");
    EXPECT_THAT(readFile(work.file("log/agent.log")),
                HasSubstr("XDG_RUNTIME_DIR " + foreign + " is ignored"));
}

TEST_F(AgentFoldersTest, LinksPlantedInTheUsersOwnFoldersAreNeverFollowed) {
    const std::string runtimeName = runtimeFileName();
    // In the agent's own folders only the user (or root) can plant anything; still no link is followed.
    std::filesystem::remove(work.file("log/agent.log"));
    std::filesystem::remove(work.file("log/listening_plugin.log"));
    std::filesystem::create_symlink(victim(), work.file("log/agent.log"));
    std::filesystem::create_symlink(victim(), work.file("config/machine.conf"));
    writeFile(victim(), "Test/Greeting=through the link\n");
    {
        testsupport::AgentProcess agent(testsupport::agentProgram(), arguments({}), environment());
        ASSERT_NE(agent.waitForServingPort(), 0) << agent.errorOutput();
        EXPECT_EQ(agent.stop(), 0);
        EXPECT_THAT(agent.errorOutput(),
                    HasSubstr("cannot open log file " + work.file("log") + "/agent.log"));
    }
    EXPECT_EQ(readFile(victim()), "Test/Greeting=through the link\n");
    EXPECT_THAT(readFile(work.file("log/listening_plugin.log")), HasSubstr("greeting (none)"));

    std::filesystem::remove(work.file("config/machine.conf"));
    std::filesystem::create_symlink(victim(), work.file("run/" + runtimeName));
    testsupport::AgentProcess agent(testsupport::agentProgram(), arguments({}), environment());
    const int code = agent.waitForExit();
    if (code != 1) agent.stop();
    EXPECT_EQ(code, 1);
    EXPECT_THAT(agent.errorOutput(), HasSubstr("cannot open " + work.file("run/" + runtimeName)));
    EXPECT_EQ(readFile(victim()), "Test/Greeting=through the link\n");
}

TEST_F(AgentFoldersTest, WhatTheAgentMakesIsTheUsersAlone) {
    const std::string base = work.file("made");
    testsupport::AgentProcess agent(testsupport::agentProgram(),
                                    arguments({{"--config-dir", base + "/a/config"},
                                               {"--log-dir", base + "/b/log"},
                                               {"--runtime-dir", base + "/c/run"}}),
                                    environment());
    ASSERT_NE(agent.waitForServingPort(), 0) << agent.errorOutput();
    for (const char* folder : {"a", "a/config", "b", "b/log", "c", "c/run"})
        EXPECT_EQ(modeOf(base + "/" + folder), 0700u) << folder;
    std::vector<std::string> files = {"a/config/agent.lock", "b/log/agent.log", "b/log/listening_plugin.log"};
    bool runtimeFile = false;
    for (const auto& entry : std::filesystem::directory_iterator(base + "/c/run")) {
        // The status file's temporary lives only while the file is replaced, and may be gone already.
        if (entry.path().extension() == ".tmp") continue;
        runtimeFile = runtimeFile || entry.path().extension() == ".run";
        files.push_back("c/run/" + entry.path().filename().string());
    }
    EXPECT_TRUE(runtimeFile) << "no runtime file in " << base << "/c/run";
    for (const std::string& file : files) EXPECT_EQ(modeOf(base + "/" + file), 0600u) << file;
    EXPECT_EQ(agent.stop(), 0);

    // A log file left by an earlier version, readable by all, is the agent's own again at the next run.
    ::chmod((base + "/b/log/agent.log").c_str(), 0644);
    testsupport::AgentProcess next(testsupport::agentProgram(),
                                   arguments({{"--config-dir", base + "/a/config"},
                                              {"--log-dir", base + "/b/log"},
                                              {"--runtime-dir", base + "/c/run"}}),
                                   environment());
    ASSERT_NE(next.waitForServingPort(), 0) << next.errorOutput();
    EXPECT_EQ(modeOf(base + "/b/log/agent.log"), 0600u);
    EXPECT_EQ(next.stop(), 0);
}

}  // namespace
