// The sample update service's own handlers (the others are the shared ones of CommonHandlers.h),
// grouped by the file that holds them, and the set of all 28 it answers with. Each runs after its row's
// checks have passed (ServiceOperations.cpp), writes the reply content into call.content and throws
// ServiceError to refuse. Called under the bus side's mutex.
#pragma once

#include "SampleDurations.h"
#include "ServiceOperations.h"

namespace sample_service::handlers {

// LicenceOperations.cpp: the one licence agreement of the service.
void setEulaStatus(ServiceState& state, OperationCall& call);
void getEulaStatus(ServiceState& state, OperationCall& call);

// CheckOperations.cpp: simulated checks for updates.
void checkForUpdates(ServiceState& state, OperationCall& call);
void cancelCheckForUpdates(ServiceState& state, OperationCall& call);

// ItemOperations.cpp: one update's simulated downloads, installs and rollbacks.
void downloadAndInstall(ServiceState& state, OperationCall& call);
void startDownload(ServiceState& state, OperationCall& call);
void pauseDownload(ServiceState& state, OperationCall& call);
void resumeDownload(ServiceState& state, OperationCall& call);
void cancelDownload(ServiceState& state, OperationCall& call);
void install(ServiceState& state, OperationCall& call);
void rollback(ServiceState& state, OperationCall& call);

// SampleHandlers.cpp: these and the shared ones, one per operation.
const OperationHandlers& sampleHandlers();

}  // namespace sample_service::handlers
