// The update services' one table of operations: for each operation its name (the end of its
// target topic), the document element its request carries, the element its success reply holds, the
// checks that run before its handler, and, for operations on one update, the states the update may be
// in. Each service brings its own handlers (OperationHandlers); the bus side subscribes from the table
// and handleRequest dispatches from it. The table is built once and never changes, so any thread may
// read it.
#pragma once

#include <pugixml.hpp>

#include <functional>
#include <string>
#include <vector>

#include "ServiceRecords.h"
#include "ServiceState.h"

namespace update_service {

// What a request needs before its handler runs, checked in the order the row lists them.
enum class Check {
    KnownSession,     // uisessionId names a session handed out by init
    KnownUpdate,      // updateItemId names an update that a check has found
    LicenceAccepted,  // the licence agreement is accepted
    AllowedState,     // the update is in one of the row's states
    NotHidden,        // the update is not hidden
    CanRollBack,      // the service can roll an update back at all
};

// One request on its way through its handler, with what the checks found.
struct OperationCall {
    pugi::xml_node body;      // the request's document element
    pugi::xml_node response;  // the reply's "Response" element
    pugi::xml_node content;   // the row's reply element, already in the response after its Status
    std::string sessionId;
    Session* session = nullptr;
    UpdateItem* item = nullptr;
    std::vector<ServiceEvent>& events;  // events of the call, published only when it succeeds
};

// A handler throws ServiceError to refuse the request.
using OperationHandler = std::function<void(ServiceState& state, OperationCall& call)>;

// One handler per operation; a service fills every member (handleRequest refuses an empty one as an
// unknown operation).
struct OperationHandlers {
    OperationHandler init, quit, getUIState, setEulaStatus, getEulaStatus, getStatusContent, checkForUpdates,
        cancelCheckForUpdates, getLastActions, getItemStatus, downloadAndInstall, getDownloadContent,
        startDownload, pauseDownload, resumeDownload, cancelDownload, getInstallerContent, install, rollback,
        getActionHistory, hideUpdate, unhideUpdate, setUpdateSetting, getUpdateSetting, remindLater, uinotify,
        cancelStatus, functionEnable;
};

struct ServiceOperation {
    const char* operation;
    const char* requestElement;
    const char* replyElement;
    OperationHandler OperationHandlers::*handler;
    std::vector<Check> checks = {};
    std::vector<ItemState> allowedStates = {};
    // How a refusal for the update's state reads: "Update <id>" + refusal + the state's name.
    const char* refusal = "";
};

// Every operation, in the order of the plug-in's catalogue.
const std::vector<ServiceOperation>& serviceOperations();
// The row of the operation, or nullptr for a name the service does not answer.
const ServiceOperation* findOperation(const std::string& operation);

// Answers one request document for the operation with the service's handlers: finds the row, reads the
// request, runs the row's checks, calls the handler and writes the reply; events of a request that
// succeeds are appended to events. Not thread-safe: the caller serialises calls over the state.
ServiceReply handleRequest(const OperationHandlers& handlers, ServiceState& state,
                           const std::string& operation, const std::string& requestXml,
                           std::vector<ServiceEvent>& events);

}  // namespace update_service
