// The records the agent and a plug-in exchange when the plug-in's entry is called: the agent hands the
// plug-in a HostServices record, and the plug-in registers its component type through it.
// The integers stay 32-bit as the agent defines them; the pointers are native.
#pragma once

#include <cstdint>

using CreateComponentFunction = void* (*)(void* hostArgument);
using DestroyComponentFunction = int32_t (*)(void* component);

struct ComponentRegistration {
    int32_t interfaceVersion;  // the plug-in passes 1
    int32_t flags;             // the plug-in passes 0
    CreateComponentFunction createComponent;
    DestroyComponentFunction destroyComponent;
    int32_t maxInstances;  // the plug-in passes 1
};

using RegisterComponentFunction = int32_t (*)(const char* componentName, ComponentRegistration* registration);

struct HostServices {
    uint32_t hostVersion;
    uint32_t reserved;
    RegisterComponentFunction registerComponent;
};

// The plug-in's exported entry points, as the agent finds them with dlsym.
using PluginExitFunction = int32_t (*)();
using PluginInitFunction = PluginExitFunction (*)(HostServices* services);
