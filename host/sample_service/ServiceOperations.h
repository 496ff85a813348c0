// The sample update service's one table of operations: for each operation its name (the end of its
// target topic), the document element its request carries, the element its success reply holds, the
// checks that run before its handler, and, for operations on one update, the states the update may be
// in. The bus side subscribes from it and UpdateServiceState::handle dispatches from it.
// The table is built once and never changes, so any thread may read it.
#pragma once

#include <pugixml.hpp>

#include <string>
#include <vector>

#include "ServiceRecords.h"
#include "ServiceState.h"

namespace sample_service {

// What a request needs before its handler runs, checked in the order the row lists them.
enum class Check {
    KnownSession,     // uisessionId names a session handed out by init
    KnownUpdate,      // updateItemId names an update that a check has found
    LicenceAccepted,  // the licence agreement is accepted
    AllowedState,     // the update is in one of the row's states
    NotHidden,        // the update is not hidden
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
using OperationHandler = void (*)(ServiceState& state, OperationCall& call);

struct ServiceOperation {
    const char* operation;
    const char* requestElement;
    const char* replyElement;
    OperationHandler handler;
    std::vector<Check> checks = {};
    std::vector<ItemState> allowedStates = {};
    // How a refusal for the update's state reads: "Update <id>" + refusal + the state's name.
    const char* refusal = "";
};

// Every operation, in the order of the plug-in's catalogue.
const std::vector<ServiceOperation>& serviceOperations();
// The row of the operation, or nullptr for a name the service does not answer.
const ServiceOperation* findOperation(const std::string& operation);

}  // namespace sample_service
