// The process-wide caller validation: a LinuxSecurityValidations made on first use and never
// destroyed, so that no request can meet a destroyed instance. It lives in static storage rather than
// on the heap, so that unloading the library leaves no unreachable allocation behind. The pointer is
// read without the lock and re-read under it before the one creation.
#include "front/SecurityValidations.h"

#include "front/LinuxSecurityValidations.h"

#include <atomic>
#include <new>

namespace {
std::atomic<SecurityValidations*> instance{nullptr};
alignas(LinuxSecurityValidations) unsigned char instanceStorage[sizeof(LinuxSecurityValidations)];
}  // namespace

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
        current = new (instanceStorage) LinuxSecurityValidations();
        instance.store(current, std::memory_order_release);
    }
    return current;
}
