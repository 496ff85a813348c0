// The loadable module's exported entry: PF_initPlugin and ExitFunc under their plain C names, and the
// load-time creation of the process-wide objects, ahead of every other initializer of the module so that
// they exist, in their order, before anything can use them. Runs on the thread that loads the library.
#include "HostServices.h"
#include "plugin/PServerPlugin.h"

#define PSERVER_EXPORT __attribute__((visibility("default")))

extern "C" PSERVER_EXPORT int32_t ExitFunc() {
    return 0;
}

extern "C" PSERVER_EXPORT PluginExitFunction PF_initPlugin(HostServices* services) {
    return registerPServerPluginComponent(services) < 0 ? nullptr : &ExitFunc;
}

namespace {
struct ProcessWideObjects {
    ProcessWideObjects() { createProcessWideObjects(); }
};
__attribute__((init_priority(101))) const ProcessWideObjects processWideObjects;
}  // namespace
