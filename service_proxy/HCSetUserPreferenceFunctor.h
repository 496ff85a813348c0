// Stores user preferences: one update-service request per call parameter, each with the parameter as
// "prefname" / "prefvalue", stopping at the first reply that does not report success.
// Keeps no state: one object serves every request for its key on many engine workers at once.
#pragma once

#include <string>

#include "service_proxy/Builder.h"
#include "service_proxy/HCServiceProxyFunctor.h"

class HCSetUserPreferenceFunctor : public HCServiceProxyFunctor {
  public:
    // The first reply without success, else the last reply (empty without parameters). Failures are
    // converted as the base converts them.
    std::string execute(ParameterMap parameters, std::string key, std::string request) override;
};

// Registered under "HCSetUserPreferenceFunctor".
struct BuilderHCSetUserPreferenceFunctor : NamedBuilder<HCSetUserPreferenceFunctor> {
    BuilderHCSetUserPreferenceFunctor() : NamedBuilder("HCSetUserPreferenceFunctor") {}
};
