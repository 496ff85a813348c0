// The agent's configuration store. Scope 0 (machine) lives in <config-dir>/machine.conf, scope 1 (user)
// in <config-dir>/user.conf, one "Section/Name=value" per line. Writes replace the file atomically.
// Safe to call from any thread; the plug-in only calls it from the agent's thread during start.
#pragma once

#include "AgentHostApi.h"

#include <cstdint>
#include <string>

enum Scope : int32_t { MachineScope = 0, UserScope = 1 };

class AGENTHOST_API ConfigurationManager {
  public:
    // The store for a scope; scopes other than 0 and 1 share the machine store.
    static ConfigurationManager* getDefaultInstance(const Scope& scope);

    // Host side: where the two files live. Called by the agent program before any plug-in is loaded.
    static void setConfigDirectory(const std::string& directory);

    virtual ~ConfigurationManager() = default;

    // 0 when stored, non-zero when the value could not be written to disk.
    virtual int32_t writeValue(const std::string& key, const std::string& value) = 0;
    // 0 when found (value then holds it), non-zero when the key is not set.
    virtual int32_t readValue(const std::string& key, std::string& value) = 0;

    // Host side: a value that holds for this run only and is never written to the file.
    virtual void setOverride(const std::string& key, const std::string& value) = 0;
    // Host side: drops every value set with setOverride.
    virtual void clearOverrides() = 0;
    // Host side: reads the file again on the next readValue, picking up changes made by others.
    virtual void reload() = 0;
};
