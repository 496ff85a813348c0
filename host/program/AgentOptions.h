// The agent program's command line: folders, the plug-in to load, one-run settings and switches.
// Parsed once on the main thread before anything else starts.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "Logger.h"

struct AgentOptions {
    std::string configDirectory = "var/config";
    std::string logDirectory = "var/log";
    std::size_t logFileBytes = Logger::kDefaultMaxFileBytes;  // a log file rotates past this size
    std::size_t logFilesKept = Logger::kDefaultKeptFiles;     // older parts kept per log
    std::string pluginPath;  // empty until parsed: then the plug-in beside the program's lib folder
    std::vector<std::pair<std::string, std::string>> settings;  // --set KEY=VALUE, in command-line order
    bool sampleService = true;
};

// Fills options from argv. Returns -1 when the program should go on, otherwise the exit code (0 after
// --help, 1 after a usage error, whose message has then been written to standard error).
int parseAgentOptions(int argc, char** argv, AgentOptions& options);

// <folder of the running executable>/../lib/pServerPlugin.so
std::string defaultPluginPath();
