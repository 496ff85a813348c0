// A library without the plug-in entry PF_initPlugin: the agent program must refuse it.
extern "C" __attribute__((visibility("default"))) int notAPluginEntry() {
    return 0;
}
