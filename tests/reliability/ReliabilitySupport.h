// Test ground for the reliability tests: temporary folders, raw loopback clients (any 127.x source
// address, bounded reads, RFC 6455 frames), the agent program as a child process, the plug-in loaded by
// this process acting as the agent, an update service of its own on the bus, and thread counts.
// Every wait is bounded; nothing here is shared between threads unless its comment says so.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "IMessageSink.h"
#include "LocalMessage.h"
#include "PluginHost.h"
#include "tests/support/ThreadCount.h"

namespace reliability {

using namespace std::chrono_literals;

// A folder made with mkdtemp under /tmp, removed with everything in it when the object goes.
class TemporaryFolder {
  public:
    explicit TemporaryFolder(const std::string& prefix);
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

void writeFile(const std::filesystem::path& path, const std::string& bytes);
std::string readFile(const std::filesystem::path& path);
// Every file below the folder, read whole, joined (to look for a line in any log).
std::string readAllFiles(const std::filesystem::path& folder);

using threadcount::settledThreadCount;
using threadcount::threadCount;
using threadcount::waitForThreadCount;

// One TCP connection to 127.0.0.1:port, from `source` (another loopback address) when given.
class Client {
  public:
    explicit Client(int port, const char* source = nullptr);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return fd_ >= 0; }
    bool send(const std::string& bytes);
    // Half-close: the server's next read sees the end.
    void shutdownWrite();
    // Up to `count` bytes, waiting at most `limit` for the first; empty at the end or on time-out.
    std::string readSome(size_t count, std::chrono::milliseconds limit = 3000ms);
    // Everything until the server closes or the limit passes.
    std::string readAll(std::chrono::milliseconds limit = 5000ms);
    // Up to and including the blank line ending an HTTP head, read one byte at a time.
    std::string readHead(std::chrono::milliseconds limit = 3000ms);
    // One unmasked RFC 6455 frame from the server: its opcode and payload.
    struct Frame {
        int opcode = -1;
        std::string payload;
    };
    std::optional<Frame> readFrame(std::chrono::milliseconds limit = 3000ms);
    // True when the server ends the connection within the limit (bytes it still sends are discarded).
    bool closedByPeer(std::chrono::milliseconds limit = 3000ms);
    // Closes with a reset rather than an orderly end.
    void reset();
    void close();

  private:
    bool waitReadable(std::chrono::milliseconds limit);
    int fd_ = -1;
    bool ended_ = false;
};

// A whole exchange on a fresh connection: the answer as received (empty when the server closed without
// one, "<no connection>" when it could not connect).
std::string httpExchange(int port, const std::string& request, std::chrono::milliseconds limit = 5000ms);

// Request texts as a page of the UI sends them.
std::string referer(int port);
std::string getRequest(int port, const std::string& target);
std::string postRequest(int port, const std::string& target, const std::string& body);
std::string upgradeRequest(const std::string& path, const std::string& origin);
extern const char* const kEventsPath;

// The status of an HTTP answer ("HTTP/1.1 200 ..." gives 200), 0 if it is none; its body after the head.
int statusOf(const std::string& answer);
std::string bodyOf(const std::string& answer);
std::string headOf(const std::string& answer);

// The agent program with the real plug-in as a child: temporary configuration and log folders, the
// given document root and extra settings. port() is 0 when it did not report one in time.
class AgentChild {
  public:
    AgentChild(const std::filesystem::path& documentRoot, const std::vector<std::string>& settings = {},
               bool sampleService = true);
    ~AgentChild();
    AgentChild(const AgentChild&) = delete;
    AgentChild& operator=(const AgentChild&) = delete;

    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    std::filesystem::path logDirectory() const { return folder_.path() / "log"; }
    // Its standard output and every log file, for failure messages and log checks.
    std::string output() const;
    // SIGTERM, then waits (SIGKILL after 10 s); the wait status, -1 if it had to be killed.
    int stop();
    bool running();

  private:
    TemporaryFolder folder_{"reliability-agent"};
    pid_t pid_ = -1;
    int outFd_ = -1;
    int port_ = 0;
    std::string out_;
};

// The update service as the tests need it: subscribed on the service's request topics, it answers each
// request at once with a "SUCCESS" reply that echoes the request document, or holds it. Deliveries come on
// bus threads; every member is guarded by the lock.
class BusService : public IMessageSink {
  public:
    BusService();
    ~BusService() override;

    void holdAll(bool hold);
    bool waitForHeld(size_t count, std::chrono::milliseconds limit = 10000ms);
    // The held requests, taken out of the service.
    std::vector<std::shared_ptr<LocalMessage>> takeHeld();
    size_t answered();

    // The reply the service sends for a request: SUCCESS, "<Response><echo>REQUEST</echo></Response>".
    static std::shared_ptr<LocalMessage> replyTo(const LocalMessage& request);

  private:
    void receive(std::shared_ptr<LocalMessage> message) override;

    std::mutex lock;
    std::condition_variable arrived;
    bool hold = false;
    size_t answered_ = 0;
    std::vector<std::shared_ptr<LocalMessage>> held;
};

// Publishes one event on the update service's event topic and waits until the bus has delivered it.
void publishEvent(const std::string& name, const std::string& xml);

// This process as the agent: configuration and logs in a temporary folder, the plug-in loaded through its
// entry, its component created and started. The port is read from this process's listening sockets.
class InProcessPlugin {
  public:
    InProcessPlugin();
    ~InProcessPlugin();
    InProcessPlugin(const InProcessPlugin&) = delete;
    InProcessPlugin& operator=(const InProcessPlugin&) = delete;

    bool start(std::string& error);
    void stop();
    void unload();
    int port() const { return port_; }
    const std::filesystem::path& documentRoot() const { return documentRoot_; }
    std::string origin() const;

  private:
    TemporaryFolder folder_{"reliability-plugin"};
    std::filesystem::path documentRoot_;
    PluginHost host_;
    bool loaded_ = false;
    bool started_ = false;
    int port_ = 0;
};

}  // namespace reliability
