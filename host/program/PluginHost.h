// Loads one plug-in library, calls its PF_initPlugin with the agent's HostServices, and drives the one
// component it registers through create, initialize, start, stop, finalize and destroy.
// Used from the agent's main thread only; registration goes through a process-wide record because the
// registration call carries no context.
#pragma once

#include <string>

#include "HostServices.h"
#include "IComponent.h"

class PluginHost {
  public:
    PluginHost() = default;
    PluginHost(const PluginHost&) = delete;
    PluginHost& operator=(const PluginHost&) = delete;
    ~PluginHost();

    // Each returns false and fills error with a one-line cause on failure.
    bool load(const std::string& path, std::string& error);
    bool createComponent(std::string& error);
    bool startComponent(std::string& error);

    void stopComponent();
    // finalize, destroyComponent, the plug-in's exit function, dlclose; safe to call in any state.
    void unload();

    const std::string& componentName() const { return componentName_; }

  private:
    void* library_ = nullptr;
    PluginExitFunction exitFunction_ = nullptr;
    std::string componentName_;
    ComponentRegistration registration_{};
    IComponent* component_ = nullptr;
    bool started_ = false;
};
