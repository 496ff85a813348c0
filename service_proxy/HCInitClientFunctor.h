// The client initialisation call: adds the UI descriptor's store and affiliate identifiers to the
// parameters, performs the catalogue row's request, and answers one "Response" document holding the
// descriptor's XML, the update service's reply (its "Response" renamed) and a waiting event, if any.
// Keeps no state: one object serves every request for its key on many engine workers at once.
#pragma once

#include <string>

#include "service_proxy/Builder.h"
#include "service_proxy/HCServiceProxyFunctor.h"

class HCInitClientFunctor : public HCServiceProxyFunctor {
  public:
    // A FunctorException when the UI type has no UbrixUIDescriptor context or the descriptor cannot be
    // written; failures of the request itself as the base converts them.
    std::string execute(ParameterMap parameters, std::string key, std::string request) override;
};

// Registered under "HCInitClientFunctor".
struct BuilderHCInitClientFunctor : NamedBuilder<HCInitClientFunctor> {
    BuilderHCInitClientFunctor() : NamedBuilder("HCInitClientFunctor") {}
};
