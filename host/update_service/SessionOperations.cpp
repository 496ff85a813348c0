// Handlers both update services share for sessions, the UI's state and mode, reminders and which
// functions the UI may offer. Called under the bus side's mutex after the row's checks.
#include <algorithm>

#include "CommonHandlers.h"
#include "ServiceDocuments.h"
#include "ServiceError.h"

namespace update_service::handlers {

namespace {

constexpr auto kRemindLaterDelay = std::chrono::hours(4);

}  // namespace

void init(ServiceState& state, OperationCall& call) {
    if (static_cast<int>(state.sessions.size()) >= kMaxSessions) {
        auto oldest =
            std::min_element(state.sessions.begin(), state.sessions.end(),
                             [](const auto& a, const auto& b) { return a.second.order < b.second.order; });
        state.sessions.erase(oldest);
    }
    const std::string id = state.newSessionId();
    Session& session = state.sessions[id];
    session.domId = childText(call.body, "domId");
    session.uiMode = "visible";
    session.order = ++state.sessionOrder;
    addText(call.content, "uiSessionId", id);
    addText(call.content, "domId", session.domId);
    addText(call.content, "serviceName", state.serviceName);
    addText(call.content, "serviceVersion", "0.7");
}

void quit(ServiceState& state, OperationCall& call) {
    state.sessions.erase(call.sessionId);
    call.session = nullptr;
    addText(call.content, "uiSessionId", call.sessionId);
    addFlag(call.content, "closed", true);
}

void getUIState(ServiceState& state, OperationCall& call) {
    addText(call.content, "serviceState", state.serviceState());
    addNumber(call.content, "checkPercent", state.checkPercent());
    addFlag(call.content, "eulaAccepted", state.eulaAccepted);
    addText(call.content, "uiMode", call.session->uiMode);
    addNumber(call.content, "availableCount", state.availableCount());
    addNumber(call.content, "activeDownloads", state.countInState(ItemState::Downloading));
    addNumber(call.content, "activeInstalls", state.countInState(ItemState::Installing));
}

void remindLater(ServiceState& state, OperationCall& call) {
    state.remindAt = state.now() + kRemindLaterDelay;
    addText(call.content, "remindAt", isoTime(state.remindAt));
}

void uinotify(ServiceState& /*state*/, OperationCall& call) {
    const std::string mode = childText(call.body, "uimode");
    if (mode != "visible" && mode != "minimized" && mode != "hidden") {
        throw ServiceError(kBadArgument, "uimode must be visible, minimized or hidden, not \"" + mode + "\"");
    }
    call.session->uiMode = mode;
    addText(call.content, "uiMode", mode);
}

void functionEnable(ServiceState& state, OperationCall& call) {
    const std::string target = childText(call.body, "target");
    auto anyIn = [&](ItemState itemState) {
        return std::any_of(state.items.begin(), state.items.end(), [&](const UpdateItem& item) {
            return item.offered && !item.hidden && item.state == itemState;
        });
    };
    const bool eula = state.eulaAccepted;
    const char* noEula = "The licence agreement has not been accepted";
    struct Function {
        const char* target;
        bool enabled;
        const char* reason;
    };
    const std::vector<Function> functions = {
        {"checkForUpdates", !state.checking, state.checking ? "A check for updates is running" : ""},
        {"download", eula && anyIn(ItemState::Available),
         !eula                         ? noEula
         : anyIn(ItemState::Available) ? ""
                                       : "No update to download"},
        {"install", eula && anyIn(ItemState::Downloaded),
         !eula                          ? noEula
         : anyIn(ItemState::Downloaded) ? ""
                                        : "No downloaded update"},
        {"rollback", state.rollbackUnavailable.empty() && anyIn(ItemState::Installed),
         !state.rollbackUnavailable.empty() ? state.rollbackUnavailable.c_str()
         : anyIn(ItemState::Installed)      ? ""
                                            : "No installed update"},
        {"hide", anyIn(ItemState::Available), anyIn(ItemState::Available) ? "" : "No update to hide"},
        {"settings", true, ""},
        {"history", true, ""},
    };
    const bool known = target.empty() || std::any_of(functions.begin(), functions.end(),
                                                     [&](const Function& f) { return target == f.target; });
    if (!known) throw ServiceError(kBadArgument, "Unknown function: " + target);
    for (const auto& function : functions) {
        if (!target.empty() && target != function.target) continue;
        pugi::xml_node element = call.content.append_child("Function");
        addText(element, "target", function.target);
        addFlag(element, "enabled", function.enabled);
        addText(element, "reason", function.reason);
    }
}

}  // namespace update_service::handlers
