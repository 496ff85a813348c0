// UIDescriptorRegistry: the process-wide table of descriptor builders by UI type (exact comparison).
// Builders are registered by the component's start on the agent's thread before the server runs;
// afterwards worker threads only call createDescriptor, so the table takes no lock.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "service_proxy/UIDescriptor.h"

class UIDescriptorRegistry {
  public:
    using Builder = std::function<std::shared_ptr<UIDescriptor>(const std::string& uiType)>;

    static UIDescriptorRegistry& getInstance();

    // Sets the builder for a UI type, replacing an earlier one.
    void registerBuilder(const std::string& uiType, Builder builder);
    // A new, loaded descriptor for the UI type; empty when no builder is registered for it.
    std::shared_ptr<UIDescriptor> createDescriptor(const std::string& uiType) const;

    UIDescriptorRegistry(const UIDescriptorRegistry&) = delete;
    UIDescriptorRegistry& operator=(const UIDescriptorRegistry&) = delete;

  private:
    UIDescriptorRegistry() = default;
    std::map<std::string, Builder> builders;
};
