// BuilderRegistry: slot walk for registration and lookup by class name. Single-threaded by contract
// (library load and the start sequence), hence no lock.
#include "service_proxy/BuilderRegistry.h"

// Keeps builders in slots filled from 0 without gaps; registration and creation both scan from
// slot 0 and compare the names the builders report.
BuilderRegistry& BuilderRegistry::getInstance() {
    static BuilderRegistry registry;
    return registry;
}

int BuilderRegistry::registerBuilder(Builder* builder) {
    // Holding the pointer here deletes the builder on the duplicate and full-table returns; only
    // the move into a slot keeps it.
    std::unique_ptr<Builder> offered(builder);
    if (!offered) {
        return SlotCount;
    }
    const std::string name = offered->getClassName();
    for (int slot = 0; slot < SlotCount; ++slot) {
        Slot& candidate = slots[slot];
        // No used slot follows an empty one, so the name cannot occur later: with three stored, a
        // fourth name lands in slot 3.
        if (!candidate.occupied) {
            candidate.builder = std::move(offered);
            candidate.occupied = true;
            return slot;
        }
        if (candidate.builder->getClassName() == name) {
            return slot;
        }
    }
    return SlotCount;
}

Functor* BuilderRegistry::createByName(const std::string& className) {
    for (int slot = 0; slot < SlotCount; ++slot) {
        if (slotName(slot) != className) {
            continue;
        }
        // An empty className matches an empty slot's empty name, and there is no builder to call.
        if (!slots[slot].occupied) {
            return nullptr;
        }
        std::unique_ptr<ReflectiveObject> made(slots[slot].builder->create());
        auto* functor = dynamic_cast<Functor*>(made.get());
        // Without the release, made would delete the object being returned; after a failed cast it
        // should.
        if (functor != nullptr) {
            made.release();
        }
        return functor;
    }
    return nullptr;
}

std::string BuilderRegistry::slotName(int slot) const {
    if (slot < 0 || slot >= SlotCount || !slots[slot].occupied) {
        return {};
    }
    return slots[slot].builder->getClassName();
}
