// The sample service's handlers for checks for updates. Called under the bus side's
// mutex after the row's checks.
#include <algorithm>

#include "OperationHandlers.h"
#include "ServiceDocuments.h"
#include "ServiceError.h"

namespace sample_service::handlers {

void checkForUpdates(ServiceState& state, OperationCall& call) {
    if (state.checking) throw ServiceError(kWrongState, "A check for updates is already running");
    state.checking = true;
    state.checkTicks = 0;
    state.checkProgress = 0;
    call.events.push_back(checkProgressEvent(0));
    addText(call.content, "serviceState", "checking");
    addNumber(call.content, "percent", 0);
}

void cancelCheckForUpdates(ServiceState& state, OperationCall& call) {
    if (!state.checking) throw ServiceError(kWrongState, "No check for updates is running");
    // Has to come before the reply is written: serviceState() below must describe the service
    // after the check has ended.
    state.finishCheck("cancelled", call.events);
    addText(call.content, "serviceState", state.serviceState());
    addText(call.content, "result", "cancelled");
}

}  // namespace sample_service::handlers
