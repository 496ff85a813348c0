// Command-line parsing for pserver-agent on CLI11. The default plug-in is the one the same build put
// in its lib folder, found from the executable's own path so that the program runs from any directory.
#include "AgentOptions.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <filesystem>
#include <iostream>

std::string defaultPluginPath() {
    std::error_code error;
    std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return "../lib/pServerPlugin.so";
    return (executable.parent_path().parent_path() / "lib" / "pServerPlugin.so").string();
}

int parseAgentOptions(int argc, char** argv, AgentOptions& options) {
    CLI::App app{
        "pserver-agent: loads the pServerPlugin component, starts it and serves until SIGINT or SIGTERM."};
    app.option_defaults()->always_capture_default();
    options.pluginPath = defaultPluginPath();
    std::vector<std::string> settings;
    bool noSampleService = false;

    app.add_option("--config-dir", options.configDirectory, "folder of machine.conf and user.conf");
    app.add_option("--log-dir", options.logDirectory, "folder of the log files");
    app.add_option("--log-file-size", options.logFileBytes,
                   "a log file is rotated (NAME.log to NAME.1.log) once a line would take it past this")
        ->type_name("BYTES")
        ->check(CLI::Range(std::size_t{4096}, std::size_t{1} << 40));
    app.add_option("--log-files-kept", options.logFilesKept,
                   "rotated parts kept per log (NAME.1.log ... NAME.N.log); the oldest is dropped")
        ->type_name("N")
        ->check(CLI::Range(std::size_t{1}, Logger::kMaxKeptFiles));
    app.add_option("--plugin", options.pluginPath, "the plug-in library to load");
    app.add_option("--set", settings,
                   "KEY=VALUE: a machine setting for this run only, never saved (repeatable)")
        ->type_name("KEY=VALUE")
        ->take_all()
        ->allow_extra_args(false)
        ->check([](const std::string& text) -> std::string {
            const auto equals = text.find('=');
            if (equals == std::string::npos || equals == 0) return "expected KEY=VALUE, got \"" + text + "\"";
            return {};
        });
    app.add_flag("--no-sample-service", noSampleService, "do not run the sample update service on the bus");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        return app.exit(error) == 0 ? 0 : 1;
    }
    for (const std::string& setting : settings) {
        const auto equals = setting.find('=');
        options.settings.emplace_back(setting.substr(0, equals), setting.substr(equals + 1));
    }
    options.sampleService = !noSampleService;
    // dlopen searches the library path for a bare file name; the agent always means a file on disk.
    std::error_code error;
    if (auto absolute = std::filesystem::absolute(options.pluginPath, error); !error) {
        options.pluginPath = absolute.string();
    }
    return -1;
}
