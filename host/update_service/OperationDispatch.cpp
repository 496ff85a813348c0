// Answers one request: finds the operation's row, reads the request document, runs the row's checks,
// calls the service's handler and writes the reply; a refusal from any of these steps becomes the
// "ERROR" reply here and nowhere else. Called under the bus side's mutex, never concurrently.
#include <algorithm>

#include "ServiceError.h"
#include "ServiceOperations.h"
#include "ServiceXml.h"

namespace update_service {

namespace {

Session* requireSession(ServiceState& state, OperationCall& call) {
    call.sessionId = childText(call.body, "uisessionId");
    if (call.sessionId.empty()) throw ServiceError(kNoSession, "No UI session given: call init first");
    auto found = state.sessions.find(call.sessionId);
    if (found == state.sessions.end())
        throw ServiceError(kNoSession, "Unknown UI session: " + call.sessionId);
    return &found->second;
}

UpdateItem* requireUpdate(ServiceState& state, const OperationCall& call) {
    const std::string id = childText(call.body, "updateItemId");
    if (id.empty()) throw ServiceError(kBadArgument, "No update id given");
    for (auto& item : state.items) {
        if (item.id == id && item.offered) return &item;
    }
    throw ServiceError(kUnknownUpdate, "Unknown update: " + id);
}

void runChecks(const ServiceOperation& row, ServiceState& state, OperationCall& call) {
    for (const Check check : row.checks) {
        switch (check) {
            case Check::KnownSession:
                call.session = requireSession(state, call);
                break;
            case Check::KnownUpdate:
                call.item = requireUpdate(state, call);
                break;
            case Check::LicenceAccepted:
                if (!state.eulaAccepted)
                    throw ServiceError(kEulaNotAccepted, "The licence agreement has not been accepted");
                break;
            case Check::AllowedState: {
                const auto& allowed = row.allowedStates;
                if (std::find(allowed.begin(), allowed.end(), call.item->state) == allowed.end()) {
                    throw ServiceError(kWrongState, "Update " + call.item->id + row.refusal +
                                                        itemStateName(call.item->state));
                }
                break;
            }
            case Check::CanRollBack:
                if (!state.rollbackUnavailable.empty())
                    throw ServiceError(kNotSupported, state.rollbackUnavailable);
                break;
            case Check::NotHidden:
                if (call.item->hidden)
                    throw ServiceError(kWrongState, "Update " + call.item->id + " is hidden");
                break;
        }
    }
}

}  // namespace

ServiceReply handleRequest(const OperationHandlers& handlers, ServiceState& state,
                           const std::string& operation, const std::string& requestXml,
                           std::vector<ServiceEvent>& events) {
    pugi::xml_document reply;
    // Events of a request that fails are not published: the state it describes did not change.
    std::vector<ServiceEvent> raised;
    try {
        const ServiceOperation* row = findOperation(operation);
        if (row == nullptr) throw ServiceError(kUnknownOperation, "Unknown operation: " + operation);
        pugi::xml_document request;
        if (!request.load_string(requestXml.c_str())) {
            throw ServiceError(kMalformedRequest, "The " + operation + " request is not well-formed XML");
        }
        const pugi::xml_node body = request.document_element();
        if (std::string(body.name()) != row->requestElement) {
            throw ServiceError(kMalformedRequest, "The " + operation + " request must be a " +
                                                      row->requestElement + " document, not " + body.name());
        }
        pugi::xml_node response = startResponse(reply, 0, "Success");
        OperationCall call{body,    response, response.append_child(row->replyElement), {}, nullptr,
                           nullptr, raised};
        const OperationHandler& handler = handlers.*(row->handler);
        if (!handler) throw ServiceError(kUnknownOperation, "Unknown operation: " + operation);
        runChecks(*row, state, call);
        handler(state, call);
    } catch (const ServiceError& error) {
        reply.reset();
        startResponse(reply, error.code, error.what());
        return ServiceReply{false, writeDocument(reply)};
    }
    events.insert(events.end(), raised.begin(), raised.end());
    return ServiceReply{true, writeDocument(reply)};
}

}  // namespace update_service
