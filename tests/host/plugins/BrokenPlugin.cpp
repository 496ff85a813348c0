// Plug-ins that fail at one step each, chosen at build time: one whose entry registers nothing, one whose
// entry registers and then reports failure (null), and one whose component throws from start.
#include <stdexcept>

#include "HostServices.h"
#include "IComponent.h"

namespace {

struct ThrowingComponent : IComponent {
    void initialize() override {}
    void finalize() override {}
    void start() override { throw std::runtime_error("the document root is empty"); }
    void stop() override {}
};

[[maybe_unused]] void* createComponent(void*) {
    return static_cast<IComponent*>(new ThrowingComponent);
}

[[maybe_unused]] int32_t destroyComponent(void* component) {
    delete static_cast<IComponent*>(component);
    return 0;
}

[[maybe_unused]] int32_t exitFunction() {
    return 0;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) PluginExitFunction PF_initPlugin(HostServices* services) {
#if defined(BROKEN_PLUGIN_REGISTERS_NOTHING)
    (void)services;
    return &exitFunction;
#else
    ComponentRegistration registration{1, 0, &createComponent, &destroyComponent, 1};
    int32_t result = services->registerComponent("BrokenComponent", &registration);
#if defined(BROKEN_PLUGIN_RETURNS_NULL)
    (void)result;
    return nullptr;
#else
    return result < 0 ? nullptr : &exitFunction;
#endif
#endif
}
