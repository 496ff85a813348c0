// The handlers both update services use as they stand, grouped by the file that holds them: sessions
// and the UI's state, the views of the updates, the history kept by the agent and the settings. Each
// runs after its row's checks (ServiceOperations.cpp), writes the reply content into call.content and
// throws ServiceError to refuse. Called under the bus side's mutex.
#pragma once

#include "ServiceOperations.h"

namespace update_service::handlers {

// SessionOperations.cpp
void init(ServiceState& state, OperationCall& call);
void quit(ServiceState& state, OperationCall& call);
void getUIState(ServiceState& state, OperationCall& call);
void remindLater(ServiceState& state, OperationCall& call);
void uinotify(ServiceState& state, OperationCall& call);
void functionEnable(ServiceState& state, OperationCall& call);

// ItemViews.cpp
void getStatusContent(ServiceState& state, OperationCall& call);
void getItemStatus(ServiceState& state, OperationCall& call);
void getDownloadContent(ServiceState& state, OperationCall& call);
void getInstallerContent(ServiceState& state, OperationCall& call);
void hideUpdate(ServiceState& state, OperationCall& call);
void unhideUpdate(ServiceState& state, OperationCall& call);
void cancelStatus(ServiceState& state, OperationCall& call);

// RecordOperations.cpp
void getLastActions(ServiceState& state, OperationCall& call);
void getActionHistory(ServiceState& state, OperationCall& call);
void setUpdateSetting(ServiceState& state, OperationCall& call);
void getUpdateSetting(ServiceState& state, OperationCall& call);

}  // namespace update_service::handlers
