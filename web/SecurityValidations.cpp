// The process-wide caller validation: a LinuxSecurityValidations made on the first request and kept
// until the process ends (requests may still be running while the plug-in unloads, so it is never
// deleted). The pointer is read without the lock and re-read under it before the one creation.
#include "web/SecurityValidations.h"

#include "web/LinuxSecurityValidations.h"

#include <atomic>

namespace {
std::atomic<SecurityValidations*> instance{nullptr};
}

SecurityValidations::~SecurityValidations() = default;

std::mutex& SecurityValidations::creationLock() {
    static std::mutex lock;
    return lock;
}

SecurityValidations* SecurityValidations::getInstance() {
    SecurityValidations* current = instance.load(std::memory_order_acquire);
    if (current != nullptr) return current;
    std::lock_guard<std::mutex> guard(creationLock());
    current = instance.load(std::memory_order_relaxed);
    if (current == nullptr) {
        current = new LinuxSecurityValidations();
        instance.store(current, std::memory_order_release);
    }
    return current;
}
