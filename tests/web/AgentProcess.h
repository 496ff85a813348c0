// Test helper: the real agent program with the real plug-in as a child process (temporary configuration
// and log folders, extra --set settings, optionally run as another user), the port it reports on its
// "Serving http://127.0.0.1:PORT/" line, and HTTP exchanges made by a client process of a chosen user.
// Every wait is bounded; the agent is stopped with SIGTERM (SIGKILL if it does not end).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace webtest {

struct UserIds {
    uid_t uid;
    gid_t gid;
};

class AgentProcess {
  public:
    // settings: "Key=Value" texts passed as --set. runAs: the user the agent runs as (needs root).
    AgentProcess(const std::filesystem::path& documentRoot, const std::vector<std::string>& settings,
                 std::optional<UserIds> runAs = std::nullopt);
    ~AgentProcess();
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;

    // The port of the "Serving" line, or 0 when the agent did not print one in time.
    int port() const { return port_; }
    // What the agent wrote to its standard output and its default log, for failure messages.
    std::string output() const;
    // SIGTERM and wait; the exit status as waitpid reports it, or -1.
    int stop();

  private:
    std::filesystem::path workDirectory_;
    pid_t pid_ = -1;
    int stdoutFd_ = -1;
    int port_ = 0;
    std::string output_;
};

// The whole answer to one request, sent from a child process running as the given user (needs root to
// switch); "<no connection>" when it could not connect, "<no switch>" when the user could not be taken.
std::string httpExchangeAs(UserIds user, int port, const std::string& request);

}  // namespace webtest
