// Command-line parsing for pserver-agent on CLI11. Folders not given take the user's XDG places, so an
// agent started by the service manager with no options keeps its files where a Linux user looks for them.
#include "AgentOptions.h"

#include <CLI/CLI.hpp>
#include <filesystem>
#include <iostream>

#include "InstalledFiles.h"
#include "UserPlaces.h"

int parseAgentOptions(int argc, char** argv, AgentOptions& options) {
    CLI::App app{
        "pserver-agent: loads the pServerPlugin component, starts it and serves until SIGINT or "
        "SIGTERM; SIGHUP opens the log files again."};
    const agenthost::UserPlaces places = agenthost::userPlaces();
    options.configDirectory = places.configDirectory;
    options.logDirectory = places.stateDirectory;
    options.runtimeDirectory = places.runtimeDirectory;
    options.pluginPath = installedPluginPath();
    app.option_defaults()->always_capture_default();
    std::vector<std::string> settings;
    bool noSampleService = false;

    app.set_version_flag("--version", std::string("pserver-agent ") + PSERVER_AGENT_VERSION);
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
    app.add_option("--runtime-dir", options.runtimeDirectory,
                   "folder of the file naming the address being served");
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
    std::string updateService = "auto";
    app.add_option("--update-service", updateService,
                   "auto (PackageKit when it answers on the system bus or can be activated there, else the "
                   "sample service), packagekit or sample; the system bus is DBUS_SYSTEM_BUS_ADDRESS if set")
        ->type_name("auto|packagekit|sample")
        ->check(CLI::IsMember({"auto", "packagekit", "sample"}));
    app.add_flag("--url", options.printUrl,
                 "print the address of the agent running on the configuration "
                 "folder, or say that none runs (exit 1)");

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
    options.updateService = updateService == "packagekit" ? UpdateServiceKind::PackageKit
                            : updateService == "sample"   ? UpdateServiceKind::Sample
                                                          : UpdateServiceKind::Auto;
    // --no-sample-service keeps its meaning (no service on the bus) unless PackageKit is asked for.
    if (noSampleService && options.updateService != UpdateServiceKind::PackageKit) {
        options.updateService = UpdateServiceKind::None;
    }
    // dlopen searches the library path for a bare file name; the agent always means a file on disk.
    std::error_code error;
    if (auto absolute = std::filesystem::absolute(options.pluginPath, error); !error) {
        options.pluginPath = absolute.string();
    }
    return -1;
}
