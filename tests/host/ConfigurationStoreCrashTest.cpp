// The configuration store against processes that die or fail mid-write: a child that writes settings in
// a loop is killed with SIGKILL at random moments, and after every kill both files must parse and hold
// every key at its last confirmed value or the one being written; temporaries of killed writes are
// cleared by the next process; a write cut short by the file size limit fails and keeps the old file;
// and a traced child shows the file synced before the rename and the folder synced after it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "ConfigurationManager.h"
#include "Logger.h"
#include "tests/support/TemporaryFolder.h"

extern char** environ;

namespace {

using testsupport::readFile;
using testsupport::readLines;
using testsupport::TemporaryFolder;
using testsupport::writeFile;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char* const kScopeFiles[2] = {"machine.conf", "user.conf"};

// The child program with its standard output on a pipe, killed and reaped at the latest when destroyed.
class ChildProcess {
  public:
    ChildProcess(const std::string& program, std::vector<std::string> arguments,
                 const std::vector<std::string>& extraEnvironment = {}) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        arguments.insert(arguments.begin(), program);
        std::vector<char*> argv;
        for (std::string& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        std::vector<std::string> environment(extraEnvironment);
        for (char** variable = environ; *variable != nullptr; ++variable) environment.push_back(*variable);
        std::vector<char*> envp;
        for (std::string& variable : environment) envp.push_back(variable.data());
        envp.push_back(nullptr);
        const int result = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        out_ = out[0];
        if (result != 0) throw std::runtime_error("posix_spawn " + program);
    }
    ~ChildProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait();
        }
        ::close(out_);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The next whole line, or nothing when none came by the deadline or the output ended.
    std::optional<std::string> nextLine(Clock::time_point deadline) {
        while (lines_.empty() && pump(deadline)) {
        }
        if (lines_.empty()) return std::nullopt;
        std::string line = std::move(lines_.front());
        lines_.pop_front();
        return line;
    }

    // Reads what the child says until the moment comes, so that it never blocks on a full pipe.
    void readUntil(Clock::time_point moment) {
        while (Clock::now() < moment && pump(moment)) {
        }
    }

    // SIGKILL, then every whole line the child wrote before it died; a line cut off by the kill is
    // dropped, as the child never got past writing it.
    std::vector<std::string> killAndCollect() {
        ::kill(pid_, SIGKILL);
        status_ = wait();
        while (pump(Clock::now() + 5s)) {
        }
        std::vector<std::string> lines(lines_.begin(), lines_.end());
        lines_.clear();
        return lines;
    }

    // Waits for the child's end (at most ten seconds) and returns its status.
    int finish() {
        const auto deadline = Clock::now() + 10s;
        while (pump(deadline)) {
        }
        if (pid_ > 0) ::kill(pid_, SIGKILL);  // only when its output is still open at the deadline
        status_ = wait();
        return status_;
    }

    int status() const { return status_; }
    std::vector<std::string> remainingLines() const { return {lines_.begin(), lines_.end()}; }

  private:
    // One read, waiting at most until the deadline; false once the output has ended or the time is up.
    bool pump(Clock::time_point deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd readable{out_, POLLIN, 0};
        const int ready = ::poll(&readable, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        if (ready <= 0) return false;
        char chunk[65536];
        const ssize_t got = ::read(out_, chunk, sizeof chunk);
        if (got <= 0) return false;
        buffer_.append(chunk, static_cast<size_t>(got));
        for (auto end = buffer_.find('\n'); end != std::string::npos; end = buffer_.find('\n')) {
            lines_.push_back(buffer_.substr(0, end));
            buffer_.erase(0, end + 1);
        }
        return true;
    }

    int wait() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return status;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    int status_ = -1;
    std::string buffer_;
    std::deque<std::string> lines_;
};

using Settings = std::map<std::string, std::string>;

// The file as the store wrote it: every line "Section/Name=value", no key twice, the last line ended.
// Anything else is described in error.
Settings parseStrictly(const std::string& path, std::string& error) {
    Settings settings;
    error.clear();
    if (!std::filesystem::exists(path)) return settings;
    const std::string text = readFile(path);
    if (!text.empty() && text.back() != '\n') error = "the last line is cut off";
    static const std::regex line(R"(([A-Za-z0-9]+/[A-Za-z0-9]+)=(.*))");
    size_t start = 0;
    for (size_t end = text.find('\n'); error.empty() && end != std::string::npos;
         start = end + 1, end = text.find('\n', start)) {
        std::smatch match;
        const std::string content = text.substr(start, end - start);
        if (!std::regex_match(content, match, line)) {
            error = "not a setting: \"" + content.substr(0, 80) + "\"";
        } else if (!settings.emplace(match[1], match[2]).second) {
            error = "key twice: " + match[1].str();
        }
    }
    return settings;
}

// Whatever lies in the store's folder besides its two files: temporaries of writes that did not finish.
std::vector<std::string> leftoversIn(const std::filesystem::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        const std::string name = entry.path().filename().string();
        if (name != kScopeFiles[0] && name != kScopeFiles[1]) names.push_back(name);
    }
    return names;
}

std::string shortened(const std::string& value) {
    return value.size() <= 40 ? value : value.substr(0, 40) + "...(" + std::to_string(value.size()) + ")";
}

struct Pending {
    int scope;
    std::string key;
    std::string value;
};

// What was found on disk after the kills, by kind.
struct Figures {
    int rounds = 0;
    int kills = 0;
    int betweenWrites = 0;    // no write in progress: every value the last confirmed one
    int oldValueKept = 0;     // killed before the rename: the key still held its confirmed value
    int newValueLanded = 0;   // killed after the rename, before the write was confirmed
    int newKeyLost = 0;       // a new key being added, killed before the rename: not in the file yet
    int temporariesLeft = 0;  // temporaries of the killed write found beside the store
    long long confirmedWrites = 0;
};

// Checks both files against what the child confirmed and the write it was in, then takes what is on
// disk as the state the next round starts from.
void checkAfterKill(const std::filesystem::path& directory, Settings (&confirmed)[2],
                    const std::optional<Pending>& pending, Figures& figures, int round) {
    for (int scope = 0; scope < 2; ++scope) {
        SCOPED_TRACE(std::string(kScopeFiles[scope]) + " after kill " + std::to_string(round));
        std::string error;
        const std::string path = (directory / kScopeFiles[scope]).string();
        const Settings onDisk = parseStrictly(path, error);
        ASSERT_EQ(error, "");
        const bool writing = pending && pending->scope == scope;
        for (const auto& [key, value] : confirmed[scope]) {
            const auto found = onDisk.find(key);
            ASSERT_TRUE(found != onDisk.end())
                << "lost key " << key << ": the file holds " << onDisk.size() << " of "
                << confirmed[scope].size() << " settings in " << readFile(path).size() << " bytes"
                << (writing ? ", killed while writing " + pending->key : ", killed between writes");
            if (found->second == value) {
                if (writing && pending->key == key && pending->value != value) ++figures.oldValueKept;
                continue;
            }
            ASSERT_TRUE(writing && pending->key == key && found->second == pending->value)
                << key << " holds " << shortened(found->second) << ", confirmed " << shortened(value)
                << (writing && pending->key == key ? ", being written " + shortened(pending->value) : "");
            ++figures.newValueLanded;
        }
        for (const auto& [key, value] : onDisk) {
            if (confirmed[scope].count(key) != 0) continue;
            ASSERT_TRUE(writing && pending->key == key && value == pending->value)
                << "unknown key " << key << " = " << shortened(value);
            ++figures.newValueLanded;
        }
        if (writing && confirmed[scope].count(pending->key) == 0 && onDisk.count(pending->key) == 0)
            ++figures.newKeyLost;
        confirmed[scope] = onDisk;
    }
}

// Two hundred and more rounds: start a writer, let it write for a random moment, kill it, check the disk.
// The store's folder is made in the build tree, on a disk: a kill takes effect between system calls, and
// on a disk the calls of a write (creating, writing, syncing, renaming) take long enough for kills to
// fall between them often; in a memory file system they pass so quickly that a kill almost never does
// (a file written in place went unnoticed there for 220 kills).
TEST(ConfigurationStoreCrash, KilledWritersLeaveEveryKeyAtAConfirmedOrTheWrittenValue) {
    // Below the build tree: the system's temporary folder may lie in memory.
    const TemporaryFolder directory("store-crash", STORE_TEST_FOLDER);
    const TemporaryFolder logs("store-logs");
    Logger::setLogDirectory(logs.path().string());
    constexpr int kRounds = 220;
    const auto giveUpAt = Clock::now() + 40s;
    // Another run with the same kill moments: --gtest_random_seed with the seed printed here.
    const int seed = ::testing::UnitTest::GetInstance()->random_seed();
    SCOPED_TRACE("random seed " + std::to_string(seed));
    std::mt19937 random(static_cast<unsigned>(seed));
    std::uniform_int_distribution<int> killDelayMicroseconds(0, 20000);

    Settings confirmed[2];
    Figures figures;
    std::vector<std::string> leftBehind;
    for (int round = 0; round < kRounds; ++round) {
        ASSERT_LT(Clock::now(), giveUpAt) << "only " << round << " rounds in the time";
        ChildProcess child(CONFIG_STORE_CHILD,
                           {"loop", directory.path().string(), logs.path().string(), std::to_string(round)});
        const auto ready = child.nextLine(Clock::now() + 20s);
        ASSERT_EQ(ready, std::optional<std::string>("R")) << "round " << round;
        // Opening the store has removed the temporaries the previous kill left.
        for (const std::string& name : leftBehind) {
            EXPECT_FALSE(std::filesystem::exists(directory.path() / name)) << name << " round " << round;
        }
        child.readUntil(Clock::now() + std::chrono::microseconds(killDelayMicroseconds(random)));
        const std::vector<std::string> lines = child.killAndCollect();
        ASSERT_TRUE(WIFSIGNALED(child.status()) && WTERMSIG(child.status()) == SIGKILL)
            << "the writer ended by itself: status " << child.status();
        ++figures.rounds;
        ++figures.kills;

        std::optional<Pending> pending;
        for (const std::string& line : lines) {
            if (line == "C") {
                ASSERT_TRUE(pending) << "confirmed without a write";
                confirmed[pending->scope][pending->key] = pending->value;
                pending.reset();
                ++figures.confirmedWrites;
            } else if (line.rfind("W ", 0) == 0) {
                ASSERT_FALSE(pending) << "a write began before the last one returned";
                const auto space = line.find(' ', 4);
                ASSERT_NE(space, std::string::npos) << line;
                pending = Pending{line[2] - '0', line.substr(4, space - 4), line.substr(space + 1)};
            } else {
                FAIL() << "the writer said \"" << shortened(line) << "\" in round " << round;
            }
        }
        if (!pending) ++figures.betweenWrites;
        ASSERT_NO_FATAL_FAILURE(checkAfterKill(directory.path(), confirmed, pending, figures, round));

        leftBehind = leftoversIn(directory.path());
        // One writer, one write at a time: at most the temporary of the write that was killed.
        ASSERT_LE(leftBehind.size(), 1u) << "round " << round;
        figures.temporariesLeft += static_cast<int>(leftBehind.size());
    }

    // A last process for each store opens it, writes once and ends normally: nothing is left beside the
    // files, and the store itself reads every key as the test knows it.
    for (int scope = 0; scope < 2; ++scope) {
        ChildProcess last(CONFIG_STORE_CHILD, {"write", directory.path().string(), logs.path().string(),
                                               std::to_string(scope), "Crash/Key0", "10"});
        ASSERT_EQ(last.finish(), 0);
        const std::vector<std::string> said = last.remainingLines();
        ASSERT_THAT(said, ::testing::ElementsAre("result 0", ::testing::StartsWith("read ")));
        confirmed[scope]["Crash/Key0"] = said[1].substr(5);
    }
    EXPECT_THAT(leftoversIn(directory.path()), ::testing::IsEmpty());
    ConfigurationManager::setConfigDirectory(directory.path().string());
    for (int scope = 0; scope < 2; ++scope) {
        ConfigurationManager* store = ConfigurationManager::getDefaultInstance(static_cast<Scope>(scope));
        store->reload();
        for (const auto& [key, value] : confirmed[scope]) {
            std::string read;
            EXPECT_EQ(store->readValue(key, read), 0) << key;
            EXPECT_EQ(read, value) << key;
        }
    }
    ConfigurationManager::setConfigDirectory(".");
    Logger::setLogDirectory(".");

    std::printf(
        "store crash test (random seed %d): %d rounds, %d kills, %lld writes confirmed; after the kills: %d "
        "between writes, %d in a write with the old value kept, %d with the new value already in "
        "place, %d with a new key not yet added; %d temporaries left by killed writes, each removed "
        "by the next process\n",
        seed, figures.rounds, figures.kills, figures.confirmedWrites, figures.betweenWrites,
        figures.oldValueKept, figures.newValueLanded, figures.newKeyLost, figures.temporariesLeft);
    RecordProperty("kills", figures.kills);
    RecordProperty("temporaries_left", figures.temporariesLeft);
    // Kills must land inside writes often enough for the check to mean something.
    EXPECT_GT(figures.oldValueKept + figures.newValueLanded + figures.newKeyLost, figures.kills / 4);
}

class ConfigurationStoreFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        ConfigurationManager::setConfigDirectory(directory.path().string());
        Logger::setLogDirectory(logs.path().string());
    }
    void TearDown() override {
        ConfigurationManager::setConfigDirectory(".");
        Logger::setLogDirectory(".");
    }

    TemporaryFolder directory{"store-files"};
    TemporaryFolder logs{"store-logs"};
};

// The next process's clean-up takes only its own file's temporaries, and only those nobody holds.
TEST_F(ConfigurationStoreFiles, OpeningAStoreRemovesOnlyItsOwnDeadTemporaries) {
    const std::vector<std::string> dead = {"machine.conf.tmp-Ab12Cd", "machine.conf.tmp-000000"};
    const std::vector<std::string> kept = {
        "user.conf.tmp-Ab12Cd",       // the other store's, until that store is opened
        "machine.conf.backup",        // a person's copy
        "machine.conf.tmp-short",     // not six letters
        "machine.conf.tmp-Ab12Cd.x",  // longer
        "other.conf.tmp-Ab12Cd",      // no store's file
        "machine.conf.Ab12Cd",        // the form of another program's mkstemp
    };
    for (const std::string& name : dead) writeFile(directory.file(name), "Crash/Key0=half");
    for (const std::string& name : kept) writeFile(directory.file(name), "kept");
    // A writer at work holds its temporary locked; a link is never followed.
    writeFile(directory.file("machine.conf.tmp-Live01"), "in progress");
    const int held = ::open(directory.file("machine.conf.tmp-Live01").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    writeFile(directory.file("target"), "not the store's");
    std::filesystem::create_symlink(directory.file("target"), directory.file("machine.conf.tmp-Link01"));
    writeFile(directory.file("machine.conf"), "Crash/Key0=whole\n");

    std::string value;
    ASSERT_EQ(ConfigurationManager::getDefaultInstance(MachineScope)->readValue("Crash/Key0", value), 0);
    EXPECT_EQ(value, "whole");
    for (const std::string& name : dead) EXPECT_FALSE(std::filesystem::exists(directory.file(name))) << name;
    for (const std::string& name : kept) EXPECT_TRUE(std::filesystem::exists(directory.file(name))) << name;
    EXPECT_TRUE(std::filesystem::exists(directory.file("machine.conf.tmp-Live01")));
    EXPECT_TRUE(std::filesystem::is_symlink(directory.file("machine.conf.tmp-Link01")));
    EXPECT_EQ(readFile(directory.file("target")), "not the store's");
    const std::string log = readFile(logs.file("agent.log"));
    EXPECT_THAT(log, ::testing::HasSubstr("removed " + directory.file(dead[0])));
    EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("Live01")));

    // Opening the user store clears its own; the writer that let go of its file is dead now too.
    ::close(held);
    ASSERT_EQ(ConfigurationManager::getDefaultInstance(UserScope)->writeValue("Crash/Key0", "v"), 0);
    EXPECT_FALSE(std::filesystem::exists(directory.file("user.conf.tmp-Ab12Cd")));
    EXPECT_TRUE(std::filesystem::exists(directory.file("machine.conf.tmp-Live01")))
        << "the machine store cleans its folder once per process";
}

// A child writes a value longer than its file size limit allows: the temporary fills up part-way.
TEST_F(ConfigurationStoreFiles, WriteCutShortByTheFileSizeLimitFailsAndKeepsTheOldFile) {
    const std::string old = "# kept\nCrash/Key0=old\nOther/Key=x\n";
    const struct {
        const char* what;
        size_t valueLength;
        long sizeLimit;
        bool stored;
    } cases[] = {
        {"more than the limit", 10000, 4096, false},
        {"far more", 200000, 4096, false},
        {"within the limit", 1000, 4096, true},
        {"no limit", 200000, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(directory.file("machine.conf"), old);
        ASSERT_EQ(::chmod(directory.file("machine.conf").c_str(), 0640), 0);
        ChildProcess child(CONFIG_STORE_CHILD,
                           {"write", directory.path().string(), logs.path().string(), "0", "Crash/Key0",
                            std::to_string(c.valueLength), std::to_string(c.sizeLimit)});
        ASSERT_EQ(child.finish(), 0);
        const std::vector<std::string> lines = child.remainingLines();
        ASSERT_EQ(lines.size(), 2u);
        struct stat file {};
        ASSERT_EQ(::stat(directory.file("machine.conf").c_str(), &file), 0);
        // A failed write leaves the old file as it was; a stored one is the agent's own file, 0600.
        EXPECT_EQ(file.st_mode & 07777, c.stored ? 0600u : 0640u);
        EXPECT_THAT(leftoversIn(directory.path()), ::testing::IsEmpty());
        if (c.stored) {
            EXPECT_EQ(lines[0], "result 0");
            EXPECT_EQ(lines[1].size(), 5 + c.valueLength + 1 + std::to_string(c.valueLength).size());
            EXPECT_EQ(readFile(directory.file("machine.conf")),
                      "# kept\nCrash/Key0=" + lines[1].substr(5) + "\nOther/Key=x\n");
        } else {
            EXPECT_NE(lines[0], "result 0");
            EXPECT_EQ(lines[1], "read old") << "the store must not believe what it failed to write";
            EXPECT_EQ(readFile(directory.file("machine.conf")), old);
            EXPECT_THAT(readFile(logs.file("agent.log")), ::testing::HasSubstr("File too large"));
        }
    }
}

// The order a power cut needs: the temporary synced before it is renamed over the file, the folder
// synced after the rename. Recorded by the traced build of the child, whose own fsync and rename come
// before the C library's.
TEST_F(ConfigurationStoreFiles, TemporaryIsSyncedBeforeTheRenameAndTheFolderAfter) {
    writeFile(directory.file("user.conf"), "Crash/Key0=old\n");
    const std::string trace = logs.file("calls.trace");
    ChildProcess child(CONFIG_STORE_CHILD_TRACED,
                       {"write", directory.path().string(), logs.path().string(), "1", "Crash/Key0", "100"},
                       {"PSERVER_CALL_TRACE=" + trace});
    ASSERT_EQ(child.finish(), 0);
    ASSERT_THAT(child.remainingLines(), ::testing::ElementsAre("result 0", ::testing::StartsWith("read ")));

    const std::string folder = std::filesystem::canonical(directory.path()).string();
    const std::string file = folder + "/user.conf";
    const std::vector<std::string> calls = readLines(trace);
    const std::regex renameLine("rename (.*/user\\.conf\\.tmp-[A-Za-z0-9]{6}) (.*) -> 0");
    std::smatch match;
    size_t renameAt = calls.size();
    std::string temporary;
    for (size_t index = 0; index < calls.size(); ++index) {
        if (std::regex_match(calls[index], match, renameLine)) {
            EXPECT_EQ(renameAt, calls.size()) << "renamed twice";
            renameAt = index;
            temporary = std::filesystem::weakly_canonical(match[1].str()).string();
            EXPECT_EQ(std::filesystem::weakly_canonical(match[2].str()).string(), file);
        }
    }
    ASSERT_LT(renameAt, calls.size()) << ::testing::PrintToString(calls);
    const auto at = [&](const std::string& line) {
        return std::find(calls.begin(), calls.end(), line) - calls.begin();
    };
    EXPECT_LT(at("fsync " + temporary + " -> 0"), static_cast<long>(renameAt))
        << ::testing::PrintToString(calls);
    const bool folderSyncedAfter = std::find(calls.begin() + static_cast<long>(renameAt), calls.end(),
                                             "fsync " + folder + " -> 0") != calls.end();
    EXPECT_TRUE(folderSyncedAfter) << ::testing::PrintToString(calls);
}

}  // namespace
