// pserver-agent: the agent stand-in's program. Sets up the configuration and log folders, loads the
// plug-in, starts its component (and the sample update service on the bus), reports the port it serves
// on, and waits for SIGINT or SIGTERM to shut everything down in reverse order.
// Signals are blocked in every thread and taken with sigwait on the main thread, so no work runs in a
// signal handler.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "AgentOptions.h"
#include "ConfigurationManager.h"
#include "ListeningPorts.h"
#include "Logger.h"
#include "PluginHost.h"

#ifdef PSERVER_AGENT_WITH_SAMPLE_SERVICE
#include "SampleUpdateService.h"
#endif

namespace {

// The server may finish binding just after start returns; look a little while before saying nobody listens.
constexpr int kListenPolls = 20;
constexpr auto kListenPollInterval = std::chrono::milliseconds(50);

int fail(const std::string& cause) {
    std::cerr << "pserver-agent: " << cause << std::endl;
    Logger::getDefaultInstance()->logLevel4("pserver-agent: " + cause);
    return 1;
}

bool makeDirectory(const std::string& directory, const char* what, std::string& error) {
    std::error_code code;
    std::filesystem::create_directories(directory, code);
    if (code || !std::filesystem::is_directory(directory)) {
        error = std::string("cannot create the ") + what + " folder " + directory + ": " +
                (code ? code.message() : std::string("not a directory"));
        return false;
    }
    return true;
}

void reportListeningPort() {
    std::vector<uint16_t> ports = ownListeningPorts();
    for (int poll = 1; ports.empty() && poll < kListenPolls; ++poll) {
        std::this_thread::sleep_for(kListenPollInterval);
        ports = ownListeningPorts();
    }
    std::string line = ports.empty() ? "Nothing is listening: the plug-in started but opened no server port"
                                     : "Serving http://127.0.0.1:" + std::to_string(ports.front()) + "/";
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

int waitForStopSignal(const sigset_t& stopSignals) {
    int signalNumber = 0;
    while (sigwait(&stopSignals, &signalNumber) != 0) {
    }
    return signalNumber;
}

}  // namespace

int main(int argc, char** argv) {
    AgentOptions options;
    if (int code = parseAgentOptions(argc, argv, options); code >= 0) return code;

    // Before any thread exists (the bus, the plug-in's engine), so that every thread inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // A browser that drops its connection must not end the agent.
    signal(SIGPIPE, SIG_IGN);
    raiseDescriptorLimit();

    std::string error;
    if (!makeDirectory(options.logDirectory, "log", error)) {
        std::cerr << "pserver-agent: " << error << std::endl;
        return 1;
    }
    Logger::setLogDirectory(options.logDirectory);
    Logger::setLogRotation(options.logFileBytes, options.logFilesKept);
    if (!makeDirectory(options.configDirectory, "configuration", error)) return fail(error);
    ConfigurationManager::setConfigDirectory(options.configDirectory);
    for (const auto& [key, value] : options.settings) {
        ConfigurationManager::getDefaultInstance(MachineScope)->setOverride(key, value);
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

#ifdef PSERVER_AGENT_WITH_SAMPLE_SERVICE
    if (options.sampleService) startSampleUpdateService();
#endif

    reportListeningPort();
    const int signalNumber = waitForStopSignal(stopSignals);
    // A second Ctrl+C during a shutdown that hangs ends the program at once.
    pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
    Logger::getDefaultInstance()->logLevel5(std::string("pserver-agent: stopping on ") +
                                            strsignal(signalNumber));

#ifdef PSERVER_AGENT_WITH_SAMPLE_SERVICE
    if (options.sampleService) stopSampleUpdateService();
#endif

    try {
        plugin.stopComponent();
        plugin.unload();
    } catch (const std::exception& exception) {
        return fail(std::string("the component failed to stop: ") + exception.what());
    }
    Logger::getDefaultInstance()->logLevel5("pserver-agent: stopped");
    return 0;
}
