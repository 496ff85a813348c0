// User preferences, one update-service request per parameter in name order; the first reply without
// success ends the call and is its answer. Earlier preferences stay stored.
#include "service_proxy/HCSetUserPreferenceFunctor.h"

#include "service_proxy/Status.h"

std::string HCSetUserPreferenceFunctor::execute(ParameterMap parameters, std::string key,
                                                std::string /*request*/) {
    try {
        const HCServiceProxyConfigEntry entry = entryFor(key);
        std::string reply;
        for (const auto& [name, value] : parameters) {
            const ParameterMap preference{{"prefname", name}, {"prefvalue", value}};
            reply = sendRequest(fillTemplate(entry.xmlTemplate, preference), entry.operation);
            if (!isSuccessReply(reply)) return reply;
        }
        return reply;
    } catch (...) {
        rethrowConverted();
    }
}
