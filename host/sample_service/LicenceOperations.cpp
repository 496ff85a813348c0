// The sample service's licence: one agreement for the whole service, accepted or declined by the UI.
// Called under the bus side's mutex after the row's checks.
#include "OperationHandlers.h"
#include "ServiceDocuments.h"
#include "ServiceError.h"
#include "ServiceSeed.h"

namespace sample_service::handlers {

void setEulaStatus(ServiceState& state, OperationCall& call) {
    const std::string accepted = childText(call.body, "accepted");
    if (accepted != "true" && accepted != "false" && accepted != "1" && accepted != "0") {
        throw ServiceError(kBadArgument, "accepted must be true or false, not \"" + accepted + "\"");
    }
    const bool value = accepted == "true" || accepted == "1";
    if (value != state.eulaAccepted) {
        state.eulaAccepted = value;
        state.record("eula", nullptr, value ? "accepted" : "declined",
                     std::string("Licence agreement ") + kEulaVersion);
        state.history.back().title = "Licence agreement";
        call.events.push_back(makeEvent("eulaChanged", "EulaChanged", [&](pugi::xml_node event) {
            addFlag(event, "eulaAccepted", state.eulaAccepted);
        }));
    }
    addFlag(call.content, "accepted", state.eulaAccepted);
    addText(call.content, "version", kEulaVersion);
}

void getEulaStatus(ServiceState& state, OperationCall& call) {
    addFlag(call.content, "accepted", state.eulaAccepted);
    addText(call.content, "version", kEulaVersion);
    addText(call.content, "text", kEulaText);
}

}  // namespace sample_service::handlers
