// The sample service's handlers for one update's downloads, installs and rollbacks. The row's checks have
// found the update (call.item) and checked its state and the licence; the handlers change it. Called under
// the bus side's mutex.
#include "OperationHandlers.h"
#include "ServiceDocuments.h"
#include "ServiceError.h"

namespace sample_service::handlers {

// Takes the update towards installed from wherever it stands: a new download, a resumed one, a
// running one or an immediate install. The reply is filled after the switch, so it is built from
// the item as the chosen case left it.
void downloadAndInstall(ServiceState& state, OperationCall& call) {
    UpdateItem& item = *call.item;
    switch (item.state) {
        case ItemState::Available:
            state.beginDownload(item, true, call.events);
            break;
        case ItemState::Paused:
            // The download may have been started by startDownload, which does not ask for an
            // install, so the wish is noted before it resumes. bytesDone is not reset here.
            item.installAfterDownload = true;
            state.setState(item, ItemState::Downloading, call.events);
            break;
        case ItemState::Downloading:
            // Nothing to start: advanceDownload reads this flag when the last byte arrives and
            // begins the install then.
            item.installAfterDownload = true;
            break;
        case ItemState::Downloaded:
            state.beginInstall(item, call.events);
            break;
        case ItemState::Installing:
        case ItemState::Installed:
            break;  // refused by the row's states
    }
    fillItem(call.content, item);
}

// Passes false so that the download does not ask for an install itself; with installMode set to
// automatic, advanceDownload may still begin one when it completes.
void startDownload(ServiceState& state, OperationCall& call) {
    state.beginDownload(*call.item, false, call.events);
    fillItem(call.content, *call.item);
}

// Only items in Downloading get a share of a tick, so the state change alone stops progress, and
// bytesDone is left for resumeDownload to continue from.
void pauseDownload(ServiceState& state, OperationCall& call) {
    state.setState(*call.item, ItemState::Paused, call.events);
    fillItem(call.content, *call.item);
}

void resumeDownload(ServiceState& state, OperationCall& call) {
    state.setState(*call.item, ItemState::Downloading, call.events);
    fillItem(call.content, *call.item);
}

void cancelDownload(ServiceState& state, OperationCall& call) {
    UpdateItem& item = *call.item;
    // Recorded before the reset below, because the text quotes the bytes reached so far.
    state.record(
        "download", &item, "cancelled",
        "Cancelled after " + std::to_string(item.bytesDone) + " of " + std::to_string(item.size) + " bytes");
    item.bytesDone = 0;
    item.installAfterDownload = false;
    item.notice = "Download cancelled";
    state.setState(item, ItemState::Available, call.events);
    fillItem(call.content, item);
}

void install(ServiceState& state, OperationCall& call) {
    state.beginInstall(*call.item, call.events);
    fillItem(call.content, *call.item);
}

void rollback(ServiceState& state, OperationCall& call) {
    UpdateItem& item = *call.item;
    // Must be a copy: previousVersion is cleared two lines down, and the notice still needs the
    // old text.
    const std::string restored = item.previousVersion;
    // With 2.0 replaced by 2.1, advanceInstall kept "2.0" as previousVersion, so it becomes the
    // installed version again. An empty previousVersion means nothing was installed before, and
    // the update counts as removed.
    item.installedVersion = restored;
    item.previousVersion.clear();
    item.notice = restored.empty() ? "Removed" : "Rolled back to " + restored;
    state.record("rollback", &item, "succeeded", item.notice);
    state.setState(item, ItemState::Available, call.events);
    fillItem(call.content, item);
}

}  // namespace sample_service::handlers
