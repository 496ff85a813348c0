// The port across restarts of the real agent program with the real plug-in: an agent that served pages,
// stopped and started again at once comes back on the same port and writes nothing back, although the
// connections it closed still wait out their time-wait on that port; a port that another process listens
// on still moves the server to the next one, which is written back. Runs in a network namespace of its
// own when root (the ports are then known to be free), under the pool's lock everywhere.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/AgentProcess.h"
#include "tests/support/HttpText.h"
#include "tests/support/LoopbackClient.h"
#include "tests/support/LoopbackSocket.h"
#include "tests/support/TemporaryFolder.h"

namespace {

using testsupport::PluginAgent;
using testsupport::TemporaryFolder;

constexpr int kFirstPoolPort = 35600;

std::optional<std::string> preferredPortIn(const std::filesystem::path& configDirectory) {
    std::ifstream file(configDirectory / "user.conf");
    std::string line;
    const std::string key = "PServer/PreferredPort=";
    std::optional<std::string> value;
    while (std::getline(file, line)) {
        if (line.compare(0, key.size(), key) == 0) value = line.substr(key.size());
    }
    return value;
}

std::string pageRequest(int port) {
    return testsupport::request("GET", "/index.html",
                                "Host: 127.0.0.1:" + std::to_string(port) + "\r\nReferer: http://127.0.0.1:" +
                                    std::to_string(port) + "/\r\nConnection: close\r\n");
}

const char kPage[] = "<html>restart page</html>";

bool servesThePage(int port) {
    const std::string answer = testsupport::httpExchange(port, pageRequest(port));
    return answer.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 && answer.find(kPage) != std::string::npos;
}

// Another program holding a port: a child process listening on address:port, with or without
// SO_REUSEADDR, until it is destroyed.
class OtherListener {
  public:
    OtherListener(const char* address, int port, bool reuseAddress) {
        int ready[2];
        if (::pipe(ready) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            const int on = 1;
            if (reuseAddress) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_port = htons(static_cast<uint16_t>(port));
            ::inet_pton(AF_INET, address, &local.sin_addr);
            const char result =
                ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 && ::listen(fd, 4) == 0
                    ? '1'
                    : '0';
            (void)!::write(ready[1], &result, 1);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char result = '0';
        listening = pid_ > 0 && ::read(ready[0], &result, 1) == 1 && result == '1';
        ::close(ready[0]);
    }
    ~OtherListener() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    OtherListener(const OtherListener&) = delete;
    OtherListener& operator=(const OtherListener&) = delete;

    bool listening = false;

  private:
    pid_t pid_ = -1;
};

class AgentRestartTest : public ::testing::Test {
  protected:
    void SetUp() override { documents.write("index.html", kPage); }

    // An agent on this test's documents and configuration folder, with these extra settings.
    PluginAgent::Options withFolders(std::vector<std::string> settings = {}) const {
        PluginAgent::Options options;
        options.settings = std::move(settings);
        options.configDirectory = configDirectory;
        return options;
    }

    TemporaryFolder documents{"pserver-restart-docs"};
    TemporaryFolder config{"pserver-restart-config"};
    const std::filesystem::path configDirectory = config.path() / "config";
};

TEST_F(AgentRestartTest, StoppedAndStartedAtOnceItKeepsItsPortAndWritesNothingBack) {
    {
        PluginAgent first(documents.path(), withFolders());
        ASSERT_EQ(first.port(), kFirstPoolPort) << first.output();
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(servesThePage(first.port())) << i;
        EXPECT_EQ(first.stop(), 0);
    }
    // The server closed those connections first, so they wait out their time-wait on its port: the state
    // in which a probe without address reuse refuses the port.
    EXPECT_GT(loopback::timeWaitEntries(kFirstPoolPort), 0);

    PluginAgent second(documents.path(), withFolders());
    EXPECT_EQ(second.port(), kFirstPoolPort) << second.output();
    EXPECT_FALSE(std::filesystem::exists(configDirectory / "user.conf"));
    EXPECT_TRUE(servesThePage(second.port()));
    EXPECT_EQ(second.stop(), 0);
}

TEST_F(AgentRestartTest, APortAnotherProgramListensOnStillMovesTheServerAndIsWrittenBack) {
    struct Row {
        const char* address;
        bool reuseAddress;
    };
    const Row rows[] = {{"127.0.0.1", true}, {"127.0.0.1", false}, {"0.0.0.0", true}, {"0.0.0.0", false}};
    // A pool of its own: a program without SO_REUSEADDR could not take a port that other tests of this
    // binary left in time-wait.
    const int low = 35740;
    const std::vector<std::string> pool = {"PServer/LowPort=35740", "PServer/HighPort=35749"};
    for (const Row& row : rows) {
        const std::string name =
            std::string(row.address) + (row.reuseAddress ? " with" : " without") + " SO_REUSEADDR";
        std::filesystem::remove_all(configDirectory);
        std::filesystem::create_directories(configDirectory);
        OtherListener other(row.address, low, row.reuseAddress);
        ASSERT_TRUE(other.listening) << name;
        PluginAgent agent(documents.path(), withFolders(pool));
        EXPECT_EQ(agent.port(), low + 1) << name << "\n" << agent.output();
        EXPECT_EQ(preferredPortIn(configDirectory), std::to_string(low + 1)) << name;
        EXPECT_TRUE(servesThePage(agent.port())) << name;
        EXPECT_EQ(agent.stop(), 0) << name;
    }
}

TEST_F(AgentRestartTest, AMovedServerRestartedAtOnceStaysOnItsSavedPort) {
    {
        OtherListener other("127.0.0.1", kFirstPoolPort, true);
        ASSERT_TRUE(other.listening);
        PluginAgent moved(documents.path(), withFolders());
        ASSERT_EQ(moved.port(), kFirstPoolPort + 1) << moved.output();
        EXPECT_TRUE(servesThePage(moved.port()));
        EXPECT_EQ(moved.stop(), 0);
    }
    // The saved port is preferred and free again (its time-wait entries do not count): kept, and saved again.
    PluginAgent again(documents.path(), withFolders());
    EXPECT_EQ(again.port(), kFirstPoolPort + 1) << again.output();
    EXPECT_EQ(preferredPortIn(configDirectory), std::to_string(kFirstPoolPort + 1));
    EXPECT_EQ(again.stop(), 0);
}

}  // namespace
