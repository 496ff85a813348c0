// Handlers both update services share for what they know of their updates: the overview, one update,
// the lists by state, and hiding (which only the agent keeps). The row's checks have found the update
// (call.item). Called under the bus side's mutex.
#include <algorithm>

#include "CommonHandlers.h"
#include "ServiceDocuments.h"
#include "ServiceError.h"

namespace update_service::handlers {

// Gathers the overview from the live state on each call. Counts and flags go into the row's reply
// element, while the two lists of updates become its siblings in the response.
void getStatusContent(ServiceState& state, OperationCall& call) {
    pugi::xml_node content = call.content;
    addText(content, "serviceState", state.serviceState());
    addNumber(content, "checkPercent", state.checkPercent());
    addText(content, "lastCheck", isoTime(state.lastCheck));
    addText(content, "lastCheckResult", state.lastCheckResult);
    addText(content, "nextCheck", isoTime(state.nextCheck()));
    addFlag(content, "eulaAccepted", state.eulaAccepted);
    addNumber(content, "availableCount", state.availableCount());
    addNumber(content, "hiddenCount",
              std::count_if(state.items.begin(), state.items.end(),
                            [](const UpdateItem& item) { return item.hidden; }));
    addNumber(content, "installedCount", state.countInState(ItemState::Installed));
    addNumber(content, "activeDownloads", state.countInState(ItemState::Downloading));
    // A reminder whose time has come is reported as an empty text, just like none at all, so the
    // stored time need not be cleared for this view.
    addText(content, "remindAt", state.remindAt > state.now() ? isoTime(state.remindAt) : "");
    // Derived from the items instead of being stored: once a rollback takes the update out of
    // Installed, it no longer asks for a restart.
    const bool restart = std::any_of(state.items.begin(), state.items.end(), [](const UpdateItem& item) {
        return item.state == ItemState::Installed && item.requiresRestart;
    });
    addFlag(content, "restartRequired", restart);
    pugi::xml_node updates = call.response.append_child("Updates");
    pugi::xml_node hidden = call.response.append_child("HiddenUpdates");
    for (const auto& item : state.items) {
        // Updates that no check has offered yet are left out; each offered one lands in exactly
        // one list.
        if (item.offered) writeItem(item.hidden ? hidden : updates, item);
    }
}

void getItemStatus(ServiceState& /*state*/, OperationCall& call) {
    fillItem(call.content, *call.item);
}

// Lists downloads from their start until their install begins. Paused ones are included, so the UI
// can still offer to resume or cancel them.
void getDownloadContent(ServiceState& state, OperationCall& call) {
    for (const auto& item : state.items) {
        if (item.state == ItemState::Downloading || item.state == ItemState::Paused ||
            item.state == ItemState::Downloaded) {
            writeItem(call.content, item);
        }
    }
}

// Splits the updates into those ready or being installed, in the row's reply element, and those
// done, in a sibling element. An item has one state, so it appears in at most one of them.
void getInstallerContent(ServiceState& state, OperationCall& call) {
    pugi::xml_node ready = call.content;
    pugi::xml_node installed = call.response.append_child("Installed");
    for (const auto& item : state.items) {
        if (item.state == ItemState::Downloaded || item.state == ItemState::Installing)
            writeItem(ready, item);
        if (item.state == ItemState::Installed) writeItem(installed, item);
    }
}

void hideUpdate(ServiceState& state, OperationCall& call) {
    UpdateItem& item = *call.item;
    // Refused before anything changes, so a repeated request leaves no second history entry.
    if (item.hidden) throw ServiceError(kWrongState, "Update " + item.id + " is already hidden");
    item.hidden = true;
    state.record("hide", &item, "succeeded", "Hidden");
    // The update keeps its state, since hiding is separate from it. setState is called with the
    // current state after the flag is set, so it works on the item as now hidden and has the
    // call's event list at hand.
    state.setState(item, item.state, call.events);
    fillItem(call.content, item);
}

// The mirror of hideUpdate, with the same order: refuse, change the flag, record, then pass the
// unchanged state to setState.
void unhideUpdate(ServiceState& state, OperationCall& call) {
    UpdateItem& item = *call.item;
    if (!item.hidden) throw ServiceError(kWrongState, "Update " + item.id + " is not hidden");
    item.hidden = false;
    state.record("unhide", &item, "succeeded", "Shown again");
    state.setState(item, item.state, call.events);
    fillItem(call.content, item);
}

// Clears only the notice, such as "Download cancelled". The update's state and any running work go
// on untouched, and this handler adds neither a history entry nor an event.
void cancelStatus(ServiceState& /*state*/, OperationCall& call) {
    call.item->notice.clear();
    fillItem(call.content, *call.item);
}

}  // namespace update_service::handlers
