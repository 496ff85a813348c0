// The sample service's handler for each operation: its own where it simulates, the shared ones where
// the agent's records answer. Built once; read from any thread.
#include "CommonHandlers.h"
#include "OperationHandlers.h"

namespace sample_service::handlers {

// Hands out a reference to one table that lives until the program ends, so callers may keep it.
// The language guarantees that the first call builds it exactly once, even when several threads
// arrive together.
const OperationHandlers& sampleHandlers() {
    namespace common = update_service::handlers;
    // Designated initialisers must keep the order in which OperationHandlers declares its fields,
    // so a new operation goes in at its declared place. A field left out still compiles and merely
    // takes its default. Unqualified names are this namespace's simulating handlers; those with
    // common:: are the shared ones.
    static const OperationHandlers handlers{
        .init = common::init,
        .quit = common::quit,
        .getUIState = common::getUIState,
        .setEulaStatus = setEulaStatus,
        .getEulaStatus = getEulaStatus,
        .getStatusContent = common::getStatusContent,
        .checkForUpdates = checkForUpdates,
        .cancelCheckForUpdates = cancelCheckForUpdates,
        .getLastActions = common::getLastActions,
        .getItemStatus = common::getItemStatus,
        .downloadAndInstall = downloadAndInstall,
        .getDownloadContent = common::getDownloadContent,
        .startDownload = startDownload,
        .pauseDownload = pauseDownload,
        .resumeDownload = resumeDownload,
        .cancelDownload = cancelDownload,
        .getInstallerContent = common::getInstallerContent,
        .install = install,
        .rollback = rollback,
        .getActionHistory = common::getActionHistory,
        .hideUpdate = common::hideUpdate,
        .unhideUpdate = common::unhideUpdate,
        .setUpdateSetting = common::setUpdateSetting,
        .getUpdateSetting = common::getUpdateSetting,
        .remindLater = common::remindLater,
        .uinotify = common::uinotify,
        .cancelStatus = common::cancelStatus,
        .functionEnable = common::functionEnable,
    };
    return handlers;
}

}  // namespace sample_service::handlers
