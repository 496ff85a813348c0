// pserver-agent: the agent stand-in's program, run by a person or as a systemd user service. Sets up the
// configuration, log and runtime folders (each the user's own alone, AgentFolders), refuses to run twice
// on one configuration folder (its lock file, RuntimeFile), loads the
// plug-in, starts its component (and an update service on the bus), reports the address it
// serves (standard output, the runtime file, the service manager), opens the log files again on SIGHUP,
// and on SIGINT or SIGTERM shuts everything down in reverse order.
// Signals are blocked in every thread and taken with sigwait on the main thread, so no work runs in a
// signal handler.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "AgentFolders.h"
#include "AgentOptions.h"
#include "ConfigurationManager.h"
#include "InstalledFiles.h"
#include "ListeningPorts.h"
#include "Logger.h"
#include "PluginHost.h"
#include "RuntimeFile.h"
#include "ServiceNotifier.h"
#include "SettingKeys.h"
#include "StatusReport.h"
#include "UpdateServiceChoice.h"

namespace {

// Exit codes besides 0 (clean stop) and 1 (bad option or plug-in).
constexpr int kExitNoPort = 2;
constexpr int kExitAlreadyRunning = 3;

// The server may finish binding just after start returns; look a little while before saying nobody listens.
constexpr int kListenPolls = 20;
constexpr auto kListenPollInterval = std::chrono::milliseconds(50);

constexpr const char* kDocumentRootKey = "PServer/DocumentRoot";
constexpr const char* kAccessLogKey = "PServer/AccessLog";
constexpr const char* kPreferredPortKey = "PServer/PreferredPort";

int fail(const std::string& cause) {
    std::cerr << "pserver-agent: " << cause << std::endl;
    Logger::getDefaultInstance()->logLevel4("pserver-agent: " + cause);
    return 1;
}

// The address the plug-in really serves, or empty when it opened no port.
std::string servedAddress() {
    std::vector<uint16_t> ports = ownListeningPorts();
    for (int poll = 1; ports.empty() && poll < kListenPolls; ++poll) {
        std::this_thread::sleep_for(kListenPollInterval);
        ports = ownListeningPorts();
    }
    if (ports.empty()) return {};
    return "http://127.0.0.1:" + std::to_string(ports.front()) + "/";
}

void report(const std::string& line) {
    std::cout << line << std::endl;
    Logger::getDefaultInstance()->logLevel5("pserver-agent: " + line);
}

// Every open web socket and every connection waiting for its request is a descriptor: the soft limit
// (often 1 024) would cap them long before memory does, and the hard limit is ours to take.
void raiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// An installed agent serves the installed interface unless told otherwise, on the command line or in
// the stored configuration.
void defaultToInstalledInterface(const AgentOptions& options) {
    for (const auto& setting : options.settings) {
        if (setting.first == kDocumentRootKey) return;
    }
    ConfigurationManager* machine = ConfigurationManager::getDefaultInstance(MachineScope);
    std::string stored;
    if (machine->readValue(kDocumentRootKey, stored) == 0) return;
    const std::string installed = installedInterfaceFolder();
    if (!installed.empty()) machine->setOverride(kDocumentRootKey, installed);
}

// The agent on this configuration folder, from the folder's lock file wherever that agent keeps its
// runtime file; nothing, with the line that says why on standard error, when none runs.
std::optional<RunningAgent> runningAgentOf(const AgentOptions& options) {
    std::string error;
    const auto folder = existingConfigFolder(options, error);
    if (!error.empty()) {
        std::cerr << "pserver-agent: " << error << std::endl;
        return std::nullopt;
    }
    std::optional<RunningAgent> agent = folder ? findRunningAgent(*folder, kAgentLockName) : std::nullopt;
    if (!agent) std::cerr << "pserver-agent: no agent runs on " << options.configDirectory << std::endl;
    return agent;
}

int printRunningAddress(const AgentOptions& options) {
    const std::optional<RunningAgent> agent = runningAgentOf(options);
    if (!agent) return 1;
    if (agent->address.empty()) {
        std::cerr << "pserver-agent: the agent (process " << agent->pid << ") is not serving yet"
                  << std::endl;
        return 1;
    }
    std::cout << agent->address << std::endl;
    return 0;
}

// A port of the machine's pool as the store holds it (with this run's settings), else the key's default.
long poolBound(const char* key) {
    std::string text;
    if (ConfigurationManager::getDefaultInstance(MachineScope)->readValue(key, text) == 0) {
        char* end = nullptr;
        const long value = std::strtol(text.c_str(), &end, 10);
        if (end != text.c_str() && value > 0 && value < 65536) return value;
    }
    return std::strtol(settingDefault(key).c_str(), nullptr, 10);
}

// --port: this run's preferred port, which must lie in the pool; it holds for this run in place of the
// stored one. Empty when it may be used, else the line that says why not.
std::string useRunPort(int port) {
    const long low = poolBound("PServer/LowPort");
    const long high = poolBound("PServer/HighPort");
    if (port < low || port > high) {
        return "--port " + std::to_string(port) + " is outside the pool " + std::to_string(low) + "-" +
               std::to_string(high) + " (PServer/LowPort to PServer/HighPort)";
    }
    ConfigurationManager::getDefaultInstance(UserScope)->setOverride(kPreferredPortKey, std::to_string(port));
    return {};
}

// The status line of the agent on this configuration folder, from the status file in the runtime folder
// its lock file names.
int printRunningStatus(const AgentOptions& options) {
    const std::optional<RunningAgent> agent = runningAgentOf(options);
    if (!agent) return 1;
    std::string why;
    const auto runtime = agent->runtimeDirectory.empty()
                             ? nullptr
                             : agenthost::PrivateFolder::open(agent->runtimeDirectory, false, why);
    const std::optional<std::string> line =
        runtime ? readStatusFile(*runtime, statusFileName(options.configDirectory)) : std::nullopt;
    if (!line) {
        std::cerr << "pserver-agent: the agent (process " << agent->pid << ") is not serving yet"
                  << std::endl;
        return 1;
    }
    std::cout << *line << std::endl;
    return 0;
}

// Waits for a stop signal; SIGHUP in between opens the log files again and goes on.
int waitForStopSignal(const sigset_t& signals) {
    for (;;) {
        int signalNumber = 0;
        if (sigwait(&signals, &signalNumber) != 0) continue;
        if (signalNumber != SIGHUP) return signalNumber;
        Logger::reopenAll();
        Logger::getDefaultInstance()->logLevel5("pserver-agent: log files opened again on SIGHUP");
    }
}

}  // namespace

int main(int argc, char** argv) {
    AgentOptions options;
    if (int code = parseAgentOptions(argc, argv, options); code >= 0) return code;
    if (options.printUrl) return printRunningAddress(options);
    if (options.printStatus) return printRunningStatus(options);

    // Before any logger writes: where every line goes, and from which level on.
    Logger::setJournalTarget(options.logTarget == "journal" ||
                             (options.logTarget == "auto" && Logger::standardErrorIsJournal()));
    Logger::setLogLevel(options.logLevel);

    // Before any thread exists (the bus, the plug-in's engine), so that every thread inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // A browser that drops its connection must not end the agent.
    signal(SIGPIPE, SIG_IGN);
    raiseDescriptorLimit();

    std::string error;
    Logger::setLogRotation(options.logFileBytes, options.logFilesKept);
    AgentFolders folders;
    if (!openAgentFolders(options, folders, error)) {
        std::cerr << "pserver-agent: " << error << std::endl;
        // A refused log folder has no agent.log to tell.
        if (folders.log) Logger::getDefaultInstance()->logLevel4("pserver-agent: " + error);
        return 1;
    }

    AgentFiles agentFiles;
    RunningAgent other;
    switch (agentFiles.claim(folders.config, folders.runtime, options.configDirectory, other, error)) {
        case RuntimeFile::Claim::Claimed:
            break;
        case RuntimeFile::Claim::HeldByAnother: {
            const std::string where = other.address.empty() ? "not serving yet" : "serving " + other.address;
            std::cerr << "pserver-agent: an agent already runs on " << options.configDirectory << " (process "
                      << other.pid << ", " << where << ")" << std::endl;
            return kExitAlreadyRunning;
        }
        case RuntimeFile::Claim::Failed:
            return fail(error);
    }

    for (const auto& [key, value] : options.settings) {
        ConfigurationManager::getDefaultInstance(MachineScope)->setOverride(key, value);
    }
    if (options.accessLog)
        ConfigurationManager::getDefaultInstance(MachineScope)->setOverride(kAccessLogKey, "true");
    defaultToInstalledInterface(options);
    if (options.port != 0) {
        if (std::string refusal = useRunPort(options.port); !refusal.empty()) return fail(refusal);
    }

    Logger::getDefaultInstance()->logLevel5("pserver-agent: loading " + options.pluginPath);
    PluginHost plugin;
    if (!plugin.load(options.pluginPath, error) || !plugin.createComponent(error) ||
        !plugin.startComponent(error)) {
        const int code = fail(error);
        plugin.unload();
        return code;
    }
    Logger::getDefaultInstance()->logLevel5("pserver-agent: started component " + plugin.componentName());

    UpdateServiceRun updateService = startUpdateService(options.updateService, options.logDirectory);

    const std::string address = servedAddress();
    int exitCode = 0;
    if (address.empty()) {
        // The plug-in found no port of its pool to bind and keeps running without one; a service that
        // serves nothing is of no use, so the program says so and stops.
        report("Nothing is listening: the plug-in started but opened no server port");
        exitCode = kExitNoPort;
    } else {
        report("Serving " + address);
        if (!agentFiles.publish(address, error)) {
            Logger::getDefaultInstance()->logLevel4("pserver-agent: " + error);
        }
        notifyServing(address);
        StatusReporter status;
        status.start(address, agentFiles);
        const int signalNumber = waitForStopSignal(signals);
        status.stop();
        Logger::getDefaultInstance()->logLevel5(std::string("pserver-agent: stopping on ") +
                                                strsignal(signalNumber));
    }
    notifyStopping();
    // A second Ctrl+C during a shutdown that hangs ends the program at once (SIGHUP stays taken).
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);

    updateService.stop();

    try {
        plugin.stopComponent();
        plugin.unload();
    } catch (const std::exception& exception) {
        return fail(std::string("the component failed to stop: ") + exception.what());
    }
    agentFiles.release();
    Logger::getDefaultInstance()->logLevel5("pserver-agent: stopped");
    return exitCode;
}
