// This process as the agent, on libagenthost and the agent program's own PluginHost.
#include "tests/support/InProcessAgent.h"

#include <signal.h>

#include <chrono>
#include <thread>

#include "ConfigurationManager.h"
#include "ListeningPorts.h"
#include "Logger.h"
#include "tests/support/AgentProcess.h"

namespace testsupport {

InProcessAgent::InProcessAgent(const std::string& prefix)
    : folder_(prefix), documentRoot_(folder_.path() / "docs") {
    // A client that goes away must not end the test process when the server writes to it.
    ::signal(SIGPIPE, SIG_IGN);
    folder_.mkdir("config");
    folder_.mkdir("log");
    writeFile(documentRoot_ / "ux" / "index.html", "<html><body>in-process agent</body></html>\n");
    // Logs and configuration are redirected before start loads the plug-in, so it does not begin
    // with other folders.
    Logger::setLogDirectory(folder_.file("log"));
    ConfigurationManager::setConfigDirectory(folder_.file("config"));
    ConfigurationManager::getDefaultInstance(MachineScope)
        ->setOverride("PServer/DocumentRoot", documentRoot_.string() + "/");
}

InProcessAgent::~InProcessAgent() {
    unload();
}

bool InProcessAgent::start(std::string& error) {
    // Each finished stage is remembered. After stop, start skips loading; after a timeout below,
    // it only waits for the port again.
    if (!loaded_) {
        if (!host_.load(pluginModule(), error) || !host_.createComponent(error)) return false;
        loaded_ = true;
    }
    if (!started_) {
        if (!host_.startComponent(error)) return false;
        started_ = true;
    }
    port_ = 0;
    // 250 rounds of 20 ms make the 5 seconds. The first listening port found is taken for the
    // server's, so the test should have no listener of its own open.
    for (int i = 0; i < 250 && port_ == 0; ++i) {
        const auto ports = ownListeningPorts();
        if (!ports.empty()) port_ = ports.front();
        if (port_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // started_ stays true here, so stop and the destructor still stop the component.
    if (port_ == 0) error = "the plug-in's server does not listen";
    return port_ != 0;
}

void InProcessAgent::stop() {
    if (started_) host_.stopComponent();
    started_ = false;
}

void InProcessAgent::unload() {
    // The component is stopped before its library goes away. The flags make a second call do
    // nothing, as when the destructor follows an explicit unload.
    stop();
    if (loaded_) host_.unload();
    loaded_ = false;
}

std::string InProcessAgent::origin() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

}  // namespace testsupport
