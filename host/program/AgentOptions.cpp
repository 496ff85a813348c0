// Command-line parsing for pserver-agent on CLI11. Folders not given take the user's XDG places, so an
// agent started by the service manager with no options keeps its files where a Linux user looks for them.
#include "AgentOptions.h"

#include <CLI/CLI.hpp>
#include <filesystem>
#include <iostream>
#include <map>

#include "InstalledFiles.h"
#include "SettingKeys.h"
#include "UserPlaces.h"

namespace {

// The keys must match the list that --log-level checks against, because the lookup after parsing
// uses at(), which throws for a name accepted there but absent here.
const std::map<std::string, LogLevel> kLogLevels{{"error", LogLevel::Error},
                                                 {"warning", LogLevel::Warning},
                                                 {"info", LogLevel::Info},
                                                 {"debug", LogLevel::Debug}};

// A check whose own words stay out of --help, where the option's text already says what it takes.
template <typename Check>
Check quiet(Check check) {
    check.description("");
    return check;
}

// A --set names a key of the machine's scope: a user key (the preferred port) is the store's own to
// write, and an unknown one would be ignored without a word. Empty when the key may be set.
std::string refusedSetting(const std::string& key) {
    const SettingKey* row = findSettingKey(key);
    // Scope 0 is the machine's and scope 1 the user's. An empty string means accepted, as CLI11
    // expects of a check; other text becomes the error message.
    if (row != nullptr && row->scope == 0) return {};
    if (row != nullptr)
        return key + " is a user setting (user.conf), not one --set may give" +
               (key == "PServer/PreferredPort" ? std::string("; use --port") : std::string());
    std::string line = key + " is not a configuration key";
    std::vector<std::string> near;
    for (std::string& candidate : keysNear(key)) {
        // Suggestions are narrowed to keys that --set would accept, so the user is not sent from
        // one refusal to another. The lookup is dereferenced unchecked, which relies on keysNear
        // returning only keys of the table.
        if (findSettingKey(candidate)->scope == 0) near.push_back(std::move(candidate));
    }
    // With nothing similar left, the message lists every machine key instead of offering a guess.
    if (near.empty()) {
        for (const SettingKey& known : settingKeys()) {
            if (known.scope == 0) near.emplace_back(known.key);
        }
        line += "; the keys are ";
    } else {
        line += "; did you mean ";
    }
    // Joins the names as a sentence would: one gives "a", two give "a or b", three give "a, b or
    // c". The " or " goes before the last name, where i + 1 equals the size.
    for (std::size_t i = 0; i < near.size(); ++i)
        line += (i == 0 ? "" : i + 1 == near.size() ? " or " : ", ") + near[i];
    return line;
}

// The keys --set takes, for the end of --help.
std::string settingsFooter() {
    // Built from the same table that refusedSetting consults, so a key added there appears in
    // --help and is accepted by --set without a change here.
    std::string footer = "Keys for --set (machine.conf):";
    for (const SettingKey& row : settingKeys()) {
        if (row.scope == 0) footer += std::string("\n  ") + row.key;
    }
    footer += "\nKept in user.conf (--port gives it for one run):";
    for (const SettingKey& row : settingKeys()) {
        if (row.scope == 1) footer += std::string("\n  ") + row.key;
    }
    return footer;
}

}  // namespace

int parseAgentOptions(int argc, char** argv, AgentOptions& options) {
    CLI::App app{
        "pserver-agent: loads the pServerPlugin component, starts it and serves until SIGINT or "
        "SIGTERM; SIGHUP opens the log files again."};
    const agenthost::UserPlaces places = agenthost::userPlaces();
    // The defaults are stored before the options are added, because CLI11 captures each variable's
    // current value as the default shown in --help. An option that is not given leaves its
    // variable as set here.
    options.configDirectory = places.configDirectory;
    options.logDirectory = places.stateDirectory;
    options.pluginPath = installedPluginPath();
    // Must come before the first add_option: an option copies these defaults when it is created,
    // so those added earlier would show no default value.
    app.option_defaults()->always_capture_default();
    std::vector<std::string> settings;
    bool noSampleService = false;

    app.set_version_flag("--version", std::string("pserver-agent ") + PSERVER_AGENT_VERSION);
    app.add_option("--config-dir", options.configDirectory, "folder of machine.conf and user.conf")
        ->type_name("DIR");
    app.add_option("--log-dir", options.logDirectory, "folder of the log files")->type_name("DIR");
    app.add_option("--log-file-size", options.logFileBytes,
                   "a log file is rotated (NAME.log to NAME.1.log) once a line would take it past this")
        ->type_name("BYTES")
        ->check(quiet(CLI::Range(std::size_t{4096}, std::size_t{1} << 40)));
    app.add_option("--log-files-kept", options.logFilesKept,
                   "rotated parts kept per log (NAME.1.log ... NAME.N.log); the oldest is dropped")
        ->type_name("N")
        ->check(quiet(CLI::Range(std::size_t{1}, Logger::kMaxKeptFiles)));
    app.add_option("--runtime-dir", options.runtimeDirectory,
                   "folder of the file naming the address being served (default: $XDG_RUNTIME_DIR/pserver, "
                   "else /run/user/UID/pserver, else the log folder)")
        ->type_name("DIR");
    app.add_option("--plugin", options.pluginPath, "the plug-in library to load")->type_name("FILE");
    // A CLI11 option bound to a vector would otherwise go on taking the words after it. With extra
    // arguments off, each --set takes one value, and take_all gathers the repeats in order. The
    // empty default string keeps an empty list out of --help.
    app.add_option("--set", settings,
                   "a machine setting for this run only, never saved (repeatable; the keys are listed below)")
        ->type_name("KEY=VALUE")
        ->take_all()
        ->allow_extra_args(false)
        ->capture_default_str()
        ->default_str("")
        ->check([](const std::string& text) -> std::string {
            // The first '=' divides key from value, so "K=a=b" is key K with value "a=b", and "K="
            // passes with an empty value. "=v" is refused here for having no key, before the table
            // is consulted.
            const auto equals = text.find('=');
            if (equals == std::string::npos || equals == 0) return "expected KEY=VALUE, got \"" + text + "\"";
            return refusedSetting(text.substr(0, equals));
        });
    // The default 0 means that no port was given and lies outside the accepted range, so the
    // default text is blanked to keep 0 out of --help.
    app.add_option("--port", options.port,
                   "this run's preferred port; it must lie in the pool (PServer/LowPort to "
                   "PServer/HighPort)")
        ->type_name("N")
        ->check(quiet(CLI::Range(1, 65535)))
        ->default_str("");
    // Parsed as text and turned into the enum only after parsing succeeds; the check below limits
    // it to the names that kLogLevels holds.
    std::string logLevel = "info";
    app.add_option(
           "--log-level", logLevel,
           "the lowest level every logger writes: error, warning, info or debug (each request's route "
           "and screening verdict)")
        ->type_name("LEVEL")
        ->check(quiet(CLI::IsMember({"error", "warning", "info", "debug"})));
    app.add_option("--log-target", options.logTarget,
                   "where the loggers write: journal, files, or auto (the journal when standard error is "
                   "the journal's stream, as under systemd)")
        ->type_name("TARGET")
        ->check(quiet(CLI::IsMember({"auto", "journal", "files"})));
    app.add_flag("--access-log", options.accessLog,
                 "one line per request in access.log in the log folder (PServer/AccessLog=true)");
    app.footer(settingsFooter());
    app.add_flag("--no-sample-service", noSampleService, "do not run the sample update service on the bus");
    std::string updateService = "auto";
    app.add_option("--update-service", updateService,
                   "auto (PackageKit when it answers on the system bus or can be activated there, else the "
                   "sample service), packagekit or sample; the system bus is DBUS_SYSTEM_BUS_ADDRESS if set")
        ->type_name("auto|packagekit|sample")
        ->check(quiet(CLI::IsMember({"auto", "packagekit", "sample"})));
    app.add_flag("--url", options.printUrl,
                 "print the address of the agent running on the configuration "
                 "folder, wherever its runtime folder is, or say that none runs (exit 1)");
    app.add_flag("--status", options.printStatus,
                 "print how the agent running on the configuration folder is doing (its address, "
                 "connections, web sockets, requests served and refused by reason), or say that none "
                 "runs (exit 1)");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // CLI11 reports --help and --version as exceptions too, with exit code 0. app.exit then
        // prints the requested text and returns 0, which the caller takes as the program's exit
        // code.
        if (error.get_exit_code() == 0) return app.exit(error);
        // The option library's own errors carry the program's name like every other error line.
        std::cerr << "pserver-agent: " << error.what() << "\npserver-agent: see pserver-agent --help"
                  << std::endl;
        return 1;
    }
    for (const std::string& setting : settings) {
        // The check on --set has already guaranteed an '=' after at least one character, so find
        // cannot fail here. The split must stay at the first '=', as in the check, or the key
        // stored would differ from the key approved.
        const auto equals = setting.find('=');
        options.settings.emplace_back(setting.substr(0, equals), setting.substr(equals + 1));
    }
    options.sampleService = !noSampleService;
    options.logLevel = kLogLevels.at(logLevel);
    // The check has limited the text to three words, so whatever is neither packagekit nor sample
    // is auto.
    options.updateService = updateService == "packagekit" ? UpdateServiceKind::PackageKit
                            : updateService == "sample"   ? UpdateServiceKind::Sample
                                                          : UpdateServiceKind::Auto;
    // --no-sample-service keeps its meaning (no service on the bus) unless PackageKit is asked for.
    if (noSampleService && options.updateService != UpdateServiceKind::PackageKit) {
        // Both auto and sample end as None here, so --no-sample-service by itself also skips the
        // question to the system bus. Together with --update-service packagekit the choice stays
        // PackageKit, while options.sampleService is false all the same.
        options.updateService = UpdateServiceKind::None;
    }
    // dlopen searches the library path for a bare file name; the agent always means a file on disk.
    std::error_code error;
    // Done after parsing so that it covers the default as well as a given --plugin. With /home/u
    // as the current folder, "x.so" becomes "/home/u/x.so", and a later change of folder no longer
    // matters. On an error the path stays as it was.
    if (auto absolute = std::filesystem::absolute(options.pluginPath, error); !error) {
        options.pluginPath = absolute.string();
    }
    return -1;
}
