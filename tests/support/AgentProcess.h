// Test helper: the agent program as a child process. AgentProcess runs it with any arguments (standard
// output on a pipe, read line by line; standard error on a pipe or left to the test's), optionally as
// another user; PluginAgent runs it with this build's plug-in, configuration and log folders of its own
// (or a configuration folder it is given, for a restart), and waits for the port of its
// "Serving http://127.0.0.1:PORT/" line. httpExchangeAs sends a request
// from a child process of another user; SilentConnectionsAs holds connections of another user that
// send nothing. Children are made with fork and exec, and a child runs only
// system calls, as the test process may have threads. Every wait is bounded. One thread per object.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/TemporaryFolder.h"

namespace testsupport {

using namespace std::chrono_literals;

// pserver-agent and pServerPlugin.so of this build.
const char* agentProgram();
const char* pluginModule();

struct UserIds {
    uid_t uid;
    gid_t gid;
};
// The user `nobody` of this machine (65534 when it has none).
UserIds nobody();

class AgentProcess {
  public:
    struct Options {
        // Where the program starts; empty for this process's own folder.
        std::string workingDirectory;
        // The user the program runs as (needs root).
        std::optional<UserIds> runAs;
        // Standard error on a pipe (errorOutput), or shared with the test.
        bool captureErrors = true;
        // "NAME=value" entries in place of this process's whole environment, when given.
        std::optional<std::vector<std::string>> environment;
        // Standard error into this file (made anew) instead, when given: what a program writes there can
        // be measured without a reader that keeps up with it.
        std::filesystem::path errorFile{};
    };

    AgentProcess(const std::string& program, const std::vector<std::string>& arguments,
                 const Options& options);
    AgentProcess(const std::string& program, const std::vector<std::string>& arguments)
        : AgentProcess(program, arguments, Options()) {}
    // Killed (SIGKILL) if it still runs.
    ~AgentProcess();
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;

    pid_t pid() const { return pid_; }
    // The next line of standard output, or nothing when none comes within the limit.
    std::optional<std::string> readOutputLine(std::chrono::milliseconds limit = 10s);
    // Reads lines until the "Serving http://127.0.0.1:PORT/" line: its port, 0 when none came in time.
    int waitForServingPort(std::chrono::milliseconds limit = 15s);
    // Every line of standard output read so far, each with its line feed.
    const std::string& outputSoFar() const { return transcript_; }

    void signal(int number);
    // The exit code, or -1 when the program did not exit in time or died from a signal.
    int waitForExit(std::chrono::milliseconds limit = 10s);
    // SIGTERM, then waits (SIGKILL after the limit): the wait status, -1 when it had to be killed or was
    // already gone.
    int stop(std::chrono::milliseconds limit = 10s);
    bool running();

    // What the program wrote to standard error / to standard output and was not read yet; call these
    // once it has exited.
    std::string errorOutput();
    std::string remainingOutput();

  private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int stdout_ = -1;
    int stderr_ = -1;
    std::string buffer_;
    std::string transcript_;
};

// The agent program with this build's plug-in: configuration and log folders in a temporary folder of
// its own (or a given configuration folder), the given document root and extra "Key=Value" settings
// (each passed as --set).
class PluginAgent {
  public:
    struct Options {
        std::vector<std::string> settings;
        bool sampleService = true;
        // The update service the agent runs (--update-service) when sampleService is true: the sample
        // service unless a test asks for another, whatever the machine's system bus offers.
        std::string updateService = "sample";
        // The user the agent runs as (needs root); its folders are handed to that user.
        std::optional<UserIds> runAs;
        // A configuration folder to use instead of a fresh one, so that a second agent finds what the
        // first wrote (a restart); it is left in place.
        std::filesystem::path configDirectory;
        // Standard error into errorFile() instead of the test's own.
        bool errorsToFile = false;
    };

    PluginAgent(const std::filesystem::path& documentRoot, const Options& options);
    explicit PluginAgent(const std::filesystem::path& documentRoot) : PluginAgent(documentRoot, Options()) {}
    PluginAgent(const PluginAgent&) = delete;
    PluginAgent& operator=(const PluginAgent&) = delete;

    // The port of the "Serving" line, 0 when the agent did not print one in time.
    int port() const { return port_; }
    pid_t pid() const { return process_.pid(); }
    std::filesystem::path logDirectory() const { return folder_.path() / "log"; }
    std::filesystem::path runtimeDirectory() const { return folder_.path() / "run"; }
    // Where standard error goes with Options::errorsToFile (outside the log folder).
    std::filesystem::path errorFile() const { return folder_.path() / "standard-error"; }
    // Its standard output and every log file, for failure messages.
    std::string output() const;
    int stop() { return process_.stop(); }
    bool running() { return process_.running(); }

  private:
    TemporaryFolder folder_{"pserver-agent"};
    AgentProcess process_;
    int port_ = 0;
};

// How a client reaches the server on 127.0.0.1: an IPv4 socket, or a dual-stack IPv6 socket through
// ::ffff:127.0.0.1.
enum class ClientSocket { Ipv4, MappedIpv6 };

// The whole answer to one request, sent from a child process running as the given user (needs root to
// switch); "<no connection>" when it could not connect, "<no switch>" when the user could not be taken.
std::string httpExchangeAs(UserIds user, int port, const std::string& request,
                           ClientSocket socket = ClientSocket::Ipv4);

// Connections to 127.0.0.1:port that a child process of another user opens one after another and then
// holds without sending a byte, until release (needs root to switch). The child's descriptor limit is
// this process's at construction. Every connect and every wait is bounded.
class SilentConnectionsAs {
  public:
    // Starts the child; it tries `count` connections, for at most `limit` in all. `answer` is what the
    // server is expected to send on each before it ends it.
    SilentConnectionsAs(UserIds user, int port, int count, std::chrono::milliseconds limit,
                        const std::string& answer);
    // Releases the child if that was not done, and reaps it.
    ~SilentConnectionsAs();
    SilentConnectionsAs(const SilentConnectionsAs&) = delete;
    SilentConnectionsAs& operator=(const SilentConnectionsAs&) = delete;

    // How many connections the child made once it tried them all; -1 when it could not take the user or
    // did not report within the limit.
    int waitOpened(std::chrono::milliseconds limit);
    // Lets the child go: how many of its connections had received exactly the answer and then their
    // end, read without waiting; -1 when the child did not report.
    int release();

  private:
    pid_t pid_ = -1;
    int opened_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
    std::vector<int> fds_;
    std::string answer_;
    bool released_ = false;
};

}  // namespace testsupport
