// Test helper: this process as the agent. The agent's configuration and logs go to a temporary folder
// with a small document root, and the plug-in of this build is loaded through its entry, created and
// started by the agent's own plug-in host, as pserver-agent does; the port is read from this process's
// listening sockets. For tests that publish on the in-process bus, answer as the update service or
// count the process's threads. Driven from the test's main thread only.
#pragma once

#include <filesystem>
#include <string>

#include "PluginHost.h"
#include "tests/support/TemporaryFolder.h"

namespace testsupport {

class InProcessAgent {
  public:
    // Points the configuration store and the logs at the folder; the plug-in is not loaded yet.
    explicit InProcessAgent(const std::string& prefix = "pserver-in-process");
    // Stops and unloads the plug-in. Not copied: it owns the folder and the loaded library.
    ~InProcessAgent();

    // Loads and creates the component the first time, starts it, and waits up to 5 s for its server to
    // listen; false with a one-line cause otherwise.
    bool start(std::string& error);
    void stop();
    // finalize, destroy, the exit function and dlclose; start loads the plug-in again afterwards.
    void unload();

    int port() const { return port_; }
    std::string origin() const;
    // Holds ux/index.html.
    const std::filesystem::path& documentRoot() const { return documentRoot_; }

  private:
    TemporaryFolder folder_;
    std::filesystem::path documentRoot_;
    PluginHost host_;
    bool loaded_ = false;
    bool started_ = false;
    int port_ = 0;
};

}  // namespace testsupport
