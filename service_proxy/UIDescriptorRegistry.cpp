// The descriptor builder table; see UIDescriptorRegistry.h for its threading rule.
#include "service_proxy/UIDescriptorRegistry.h"

// Maps a UI type to a builder and turns a request into a freshly built descriptor, loaded before
// it is handed out; registration has to be finished before concurrent lookups start.
UIDescriptorRegistry& UIDescriptorRegistry::getInstance() {
    static UIDescriptorRegistry instance;
    return instance;
}

void UIDescriptorRegistry::registerBuilder(const std::string& uiType, Builder builder) {
    builders[uiType] = std::move(builder);
}

std::shared_ptr<UIDescriptor> UIDescriptorRegistry::createDescriptor(const std::string& uiType) const {
    const auto found = builders.find(uiType);
    // An empty std::function would throw std::bad_function_call when called, so it counts as not
    // registered.
    if (found == builders.end() || !found->second) {
        return nullptr;
    }
    std::shared_ptr<UIDescriptor> descriptor = found->second(uiType);
    if (descriptor) {
        descriptor->load();
    }
    return descriptor;
}
