// The sample update service's handlers, one per operation, grouped by the file that holds them. Each
// runs after its row's checks have passed (ServiceOperations.cpp), writes the reply content into
// call.content and throws ServiceError to refuse. Called under the bus side's mutex.
#pragma once

#include "ServiceOperations.h"

namespace sample_service::handlers {

// SessionOperations.cpp: sessions, the licence, the UI's state and mode, reminders, functions.
void init(ServiceState& state, OperationCall& call);
void quit(ServiceState& state, OperationCall& call);
void getUIState(ServiceState& state, OperationCall& call);
void setEulaStatus(ServiceState& state, OperationCall& call);
void getEulaStatus(ServiceState& state, OperationCall& call);
void remindLater(ServiceState& state, OperationCall& call);
void uinotify(ServiceState& state, OperationCall& call);
void functionEnable(ServiceState& state, OperationCall& call);

// CheckOperations.cpp: checks for updates and the overview of what they found.
void getStatusContent(ServiceState& state, OperationCall& call);
void checkForUpdates(ServiceState& state, OperationCall& call);
void cancelCheckForUpdates(ServiceState& state, OperationCall& call);

// ItemOperations.cpp: one update's downloads, installs, rollbacks and visibility, and the lists by state.
void getItemStatus(ServiceState& state, OperationCall& call);
void downloadAndInstall(ServiceState& state, OperationCall& call);
void getDownloadContent(ServiceState& state, OperationCall& call);
void startDownload(ServiceState& state, OperationCall& call);
void pauseDownload(ServiceState& state, OperationCall& call);
void resumeDownload(ServiceState& state, OperationCall& call);
void cancelDownload(ServiceState& state, OperationCall& call);
void getInstallerContent(ServiceState& state, OperationCall& call);
void install(ServiceState& state, OperationCall& call);
void rollback(ServiceState& state, OperationCall& call);
void hideUpdate(ServiceState& state, OperationCall& call);
void unhideUpdate(ServiceState& state, OperationCall& call);
void cancelStatus(ServiceState& state, OperationCall& call);

// RecordOperations.cpp: the action history and the settings.
void getLastActions(ServiceState& state, OperationCall& call);
void getActionHistory(ServiceState& state, OperationCall& call);
void setUpdateSetting(ServiceState& state, OperationCall& call);
void getUpdateSetting(ServiceState& state, OperationCall& call);

}  // namespace sample_service::handlers
