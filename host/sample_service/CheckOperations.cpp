// Handlers for checks for updates and the overview of what they found. Called under the bus side's
// mutex after the row's checks.
#include <algorithm>

#include "OperationHandlers.h"
#include "ServiceDocuments.h"
#include "ServiceError.h"

namespace sample_service::handlers {

// The summary fields go into call.content, while the two item lists become separate elements of
// call.response. Both lists are appended before the loop, so a reply has "Updates" and
// "HiddenUpdates" even when no item falls into one of them.
void getStatusContent(ServiceState& state, OperationCall& call) {
    pugi::xml_node content = call.content;
    addText(content, "serviceState", state.serviceState());
    addNumber(content, "checkPercent", state.checkPercent());
    addText(content, "lastCheck", isoTime(state.lastCheck));
    addText(content, "lastCheckResult", state.lastCheckResult);
    addText(content, "nextCheck", isoTime(state.nextCheck()));
    addFlag(content, "eulaAccepted", state.eulaAccepted);
    addNumber(content, "availableCount", state.availableCount());
    // Counts every hidden item, offered or not, so the number can be higher than the entries under
    // "HiddenUpdates", which takes offered items only.
    addNumber(content, "hiddenCount",
              std::count_if(state.items.begin(), state.items.end(),
                            [](const UpdateItem& item) { return item.hidden; }));
    addNumber(content, "installedCount", state.countInState(ItemState::Installed));
    addNumber(content, "activeDownloads", state.countInState(ItemState::Downloading));
    // A reminder counts only while it lies in the future; once its time is reached the field is
    // empty, as it is when none was set.
    addText(content, "remindAt", state.remindAt > state.now() ? isoTime(state.remindAt) : "");
    const bool restart = std::any_of(state.items.begin(), state.items.end(), [](const UpdateItem& item) {
        return item.state == ItemState::Installed && item.requiresRestart;
    });
    addFlag(content, "restartRequired", restart);
    pugi::xml_node updates = call.response.append_child("Updates");
    pugi::xml_node hidden = call.response.append_child("HiddenUpdates");
    for (const auto& item : state.items) {
        // An item that is not offered appears in neither list, even if the counts above include
        // it.
        if (item.offered) writeItem(item.hidden ? hidden : updates, item);
    }
}

// Only marks the check as running and replies at once with 0 percent; the caller does not wait for
// a result.
void checkForUpdates(ServiceState& state, OperationCall& call) {
    // Refused before anything changes, so a second request cannot reset the ticks of the running
    // check.
    if (state.checking) throw ServiceError(kWrongState, "A check for updates is already running");
    state.checking = true;
    state.checkTicks = 0;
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
