// BuilderRegistry: the process-wide table of functor builders, 20 slots filled in registration order and
// never emptied or replaced. Modules register a builder for every functor class they use, base class
// first, from namespace-scope initializers while the library loads; the start sequence then makes
// functors by class name. No lock: registration happens before any plug-in thread exists, and
// createByName runs only on the agent's thread during start.
#pragma once

#include <array>
#include <memory>
#include <string>

#include "service_proxy/Builder.h"
#include "service_proxy/Functor.h"

class BuilderRegistry {
  public:
    static constexpr int SlotCount = 20;

    // The process-wide registry, created on first use.
    static BuilderRegistry& getInstance();

    // An empty registry; the process uses getInstance, tests may make their own.
    BuilderRegistry() = default;
    BuilderRegistry(const BuilderRegistry&) = delete;
    BuilderRegistry& operator=(const BuilderRegistry&) = delete;

    // Takes ownership of builder. Stores it in the first empty slot and returns that slot; when a slot
    // already holds a builder of the same class name, returns that slot and drops the new builder (the
    // first registration of a name wins). A full registry returns SlotCount and drops the builder.
    int registerBuilder(Builder* builder);

    // A new object of the named class made by the first slot of that name, or null when no slot has
    // the name, the slot is empty (only the empty name matches an empty slot) or the object is no
    // Functor. The caller owns the result.
    Functor* createByName(const std::string& className);

    // The class name of a slot's builder; empty for an empty slot or a number outside 0..SlotCount-1.
    std::string slotName(int slot) const;

  private:
    struct Slot {
        bool occupied = false;
        std::unique_ptr<Builder> builder;
    };
    std::array<Slot, SlotCount> slots;
};
