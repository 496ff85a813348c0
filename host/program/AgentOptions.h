// The agent program's command line: folders, the plug-in to load, one-run settings and switches.
// Parsed once on the main thread before anything else starts. A folder left empty takes the user's
// default place (UserPlaces); the plug-in and the interface default to the ones installed beside the
// program (InstalledFiles).
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "Logger.h"
#include "UpdateServiceChoice.h"

struct AgentOptions {
    std::string configDirectory;
    std::string logDirectory;
    std::string runtimeDirectory;  // empty unless given: chosen by the XDG rules when the folders are opened
    std::size_t logFileBytes = Logger::kDefaultMaxFileBytes;  // a log file rotates past this size
    std::size_t logFilesKept = Logger::kDefaultKeptFiles;     // older parts kept per log
    std::string pluginPath;  // empty until parsed: then the plug-in installed beside the program
    std::vector<std::pair<std::string, std::string>> settings;  // --set KEY=VALUE, in command-line order
    bool sampleService = true;
    // --update-service; --no-sample-service leaves the choice at auto or packagekit and takes away sample.
    UpdateServiceKind updateService = UpdateServiceKind::Auto;
    bool printUrl = false;  // --url: print the running agent's address and exit

    // How the agent tells what it does: the lowest level written, where every logger writes ("auto":
    // the journal when standard error is the journal's stream, else the files), the access log.
    LogLevel logLevel = LogLevel::Info;
    std::string logTarget = "auto";
    bool accessLog = false;
    int port = 0;              // --port: this run's preferred port (0: the stored one)
    bool printStatus = false;  // --status: print the running agent's status line and exit
};

// Fills options from argv, the empty folders with the user's default places. Returns -1 when the program
// should go on, otherwise the exit code (0 after --help or --version, 1 after a usage error, whose message
// has then been written to standard error).
int parseAgentOptions(int argc, char** argv, AgentOptions& options);
