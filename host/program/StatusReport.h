// How the agent is doing, in one line: the address it serves and the server's counts (connections, web
// sockets, requests served, refusals by reason, read through ServerStatus). While the agent serves, a
// thread of its own makes the line every kStatusInterval and, when it changed, tells the service manager
// (STATUS=, so `systemctl --user status` shows it) and replaces the status file that --status prints.
// start and stop on the main thread; the line is made and written on the reporter's thread only.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "RuntimeFile.h"
#include "ServerStatus.h"

inline constexpr auto kStatusInterval = std::chrono::seconds(2);

// "Serving ADDRESS", and with counts "; connections N, web sockets N, requests served N; refused: ...".
std::string statusLine(const std::string& address, const std::optional<ServerCounts>& counts);

class StatusReporter {
  public:
    StatusReporter() = default;
    StatusReporter(const StatusReporter&) = delete;
    StatusReporter& operator=(const StatusReporter&) = delete;
    ~StatusReporter() { stop(); }

    // Writes the line at once, then every interval while it changes. files outlives the reporter.
    void start(const std::string& address, AgentFiles& files);
    // Ends the thread; returns once it has.
    void stop();

  private:
    std::jthread thread_;
};
