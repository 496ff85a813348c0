// Stands in for the agent's registerComponent: keeps what the plug-in handed over and answers with a
// result the test chooses. One recorder per test binary; tests reset it before each use.
#pragma once

#include <cstdint>
#include <string>

#include "HostServices.h"

namespace plugintest {

struct Registration {
    std::string name;
    ComponentRegistration record{};
    int calls = 0;
};
inline Registration registration;
inline int32_t registrationResult = 0;

inline int32_t recordRegistration(const char* componentName, ComponentRegistration* record) {
    registration.name = componentName;
    registration.record = *record;
    ++registration.calls;
    return registrationResult;
}

}  // namespace plugintest
