// The sample update service's rules: what each operation checks, changes and answers, and how checks,
// downloads and installs advance per tick. Replies and events are built here as XML; the bus side only
// carries them. Called under the bus side's mutex, never concurrently.
#include "UpdateServiceState.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <set>
#include <stdexcept>

#include "ServiceXml.h"

namespace sample_service {

namespace {

constexpr auto kRemindLaterDelay = std::chrono::hours(4);
constexpr const char* kEulaVersion = "3.2";
constexpr const char* kEulaText =
    "Orvik Updater licence agreement, version 3.2. The updater downloads and installs software updates "
    "for the products on this computer. It sends the versions of the installed products to the update "
    "server to find the updates that apply. Updates are provided as they are; install them at your own "
    "discretion. You may decline this agreement; the updater then only checks for updates.";

struct ServiceError : std::runtime_error {
    ServiceError(int code, const std::string& message) : std::runtime_error(message), code(code) {}
    int code;
};

const std::set<std::string> kActionTypes = {"check", "download", "install", "rollback",
                                            "hide",  "unhide",   "eula",    "setting"};

bool parseWholeNumber(const std::string& text, long long& value) {
    if (text.empty()) return false;
    const char* end = text.data() + text.size();
    auto [ptr, error] = std::from_chars(text.data(), end, value);
    return error == std::errc() && ptr == end;
}

std::vector<std::string> splitList(const std::string& text) {
    std::vector<std::string> pieces;
    std::string piece;
    for (char c : text + ",") {
        if (c == ',') {
            const auto first = piece.find_first_not_of(' ');
            const auto last = piece.find_last_not_of(' ');
            if (first != std::string::npos) pieces.push_back(piece.substr(first, last - first + 1));
            piece.clear();
        } else {
            piece += c;
        }
    }
    return pieces;
}

std::vector<UpdateServiceState::UpdateItem> catalogue() {
    auto item = [](const char* id, const char* title, const char* version, const char* installed,
                   int64_t size, const char* severity, const char* date, bool restart,
                   const char* description) {
        UpdateServiceState::UpdateItem entry;
        entry.id = id;
        entry.title = title;
        entry.version = version;
        entry.installedVersion = installed;
        entry.size = size;
        entry.severity = severity;
        entry.releaseDate = date;
        entry.requiresRestart = restart;
        entry.description = description;
        return entry;
    };
    return {
        item("ORV-2026-1201", "Orvik Updater core", "2.4.1", "2.4.0", 19293798, "critical", "2026-12-01",
             true,
             "Fixes a fault that could stop scheduled checks after the computer wakes from sleep, and closes "
             "a "
             "privilege escalation in the update helper."),
        item("ORV-2026-1202", "Security definitions, December 2026", "2026.12.2", "2026.11.4", 54525952,
             "important", "2026-12-02", false,
             "Adds detection for 312 new threats and improves the scanning of compressed archives."),
        item("ORV-2026-1115", "Network adapter driver", "5.1.3", "5.0.8", 7340032, "recommended",
             "2026-11-15", true,
             "Improves the stability of wireless connections after resume and lowers power use when idle."),
        item("ORV-2026-1020", "German language pack", "1.2.0", "", 3250586, "optional", "2026-10-20", false,
             "Adds German texts to the updater and its notifications."),
        item("ORV-2026-0930", "Diagnostic tools", "3.0.0", "2.7.5", 125829120, "optional", "2026-09-30",
             false, "Collects logs and system information for support cases, with a new report viewer."),
    };
}

bool validFlag(const std::string& value) {
    return value == "true" || value == "false";
}

bool numberInRange(const std::string& value, long long low, long long high) {
    long long number = 0;
    return parseWholeNumber(value, number) && number >= low && number <= high;
}

// What a setting accepts, as a check and as a text for the person who got it wrong.
bool settingAccepts(const std::string& key, const std::string& value) {
    if (key == "autoCheck") return validFlag(value);
    if (key == "checkIntervalHours") return numberInRange(value, 1, 168);
    if (key == "installMode") return value == "manual" || value == "automatic";
    if (key == "downloadSpeedKBps") return numberInRange(value, 100, 100000);
    return false;
}

void writeItem(pugi::xml_node parent, const UpdateServiceState::UpdateItem& item) {
    pugi::xml_node update = parent.append_child("Update");
    addText(update, "id", item.id);
    addText(update, "title", item.title);
    addText(update, "version", item.version);
    addText(update, "installedVersion", item.installedVersion);
    addNumber(update, "size", item.size);
    addText(update, "severity", item.severity);
    addText(update, "description", item.description);
    addText(update, "releaseDate", item.releaseDate);
    addFlag(update, "requiresRestart", item.requiresRestart);
    addText(update, "state", itemStateName(item.state));
    addFlag(update, "hidden", item.hidden);
    const bool installing = item.state == UpdateServiceState::ItemState::Installing;
    const int64_t percent = installing      ? item.installTicks * 100 / kInstallTicks
                            : item.size > 0 ? item.bytesDone * 100 / item.size
                                            : 0;
    addNumber(update, "percent", percent);
    addNumber(update, "bytesDone", item.bytesDone);
    addFlag(update, "installAfterDownload", item.installAfterDownload);
    addText(update, "previousVersion", item.previousVersion);
    addText(update, "notice", item.notice);
}

ServiceEvent makeEvent(const char* topicName, const char* type,
                       const std::function<void(pugi::xml_node)>& fill) {
    pugi::xml_document document;
    pugi::xml_node event = document.append_child("Event");
    addText(event, "Type", type);
    fill(event);
    return ServiceEvent{topicName, type, writeDocument(document)};
}

}  // namespace

const char* itemStateName(UpdateServiceState::ItemState state) {
    switch (state) {
        case UpdateServiceState::ItemState::Available:
            return "available";
        case UpdateServiceState::ItemState::Downloading:
            return "downloading";
        case UpdateServiceState::ItemState::Paused:
            return "paused";
        case UpdateServiceState::ItemState::Downloaded:
            return "downloaded";
        case UpdateServiceState::ItemState::Installing:
            return "installing";
        case UpdateServiceState::ItemState::Installed:
            return "installed";
    }
    return "available";
}

const std::vector<OperationName>& serviceOperations() {
    static const std::vector<OperationName> operations = {
        {"init", "init"},
        {"quit", "quit"},
        {"getUIState", "getUIState"},
        {"setEulaStatus", "setEulaAccepted"},
        {"getEulaStatus", "getEulaAccepted"},
        {"getStatusContent", "getStatusContent"},
        {"checkForUpdates", "checkForUpdates"},
        {"cancelCheckForUpdates", "cancelCheckForUpdates"},
        {"getLastActions", "getLastActions"},
        {"getItemStatus", "getItemStatus"},
        {"downloadAndInstall", "downloadAndInstall"},
        {"getDownloadContent", "getDownloadContent"},
        {"startDownload", "startDownload"},
        {"pauseDownload", "pauseDownload"},
        {"resumeDownload", "resumeDownload"},
        {"cancelDownload", "cancelDownload"},
        {"getInstallerContent", "getInstallerContent"},
        {"install", "install"},
        {"rollback", "rollback"},
        {"getActionHistory", "getActionHistory"},
        {"hideUpdate", "hideUpdate"},
        {"unhideUpdate", "unhideUpdate"},
        {"setUpdateSetting", "setUpdateSetting"},
        {"getUpdateSetting", "getUpdateSetting"},
        {"remindLater", "remindLater"},
        {"uinotify", "uinotify"},
        {"cancelStatus", "cancelStatus"},
        {"functionEnable", "functionEnable"},
    };
    return operations;
}

struct UpdateServiceState::Request {
    std::string operation;
    pugi::xml_node body;
    pugi::xml_node response;
    std::vector<ServiceEvent>& events;
};

UpdateServiceState::UpdateServiceState(std::function<std::string()> newSessionId,
                                       std::function<Clock::time_point()> now)
    : newSessionId_(std::move(newSessionId)), now_(std::move(now)), items_(catalogue()) {
    settings_["autoCheck"] = {"true", "Check for updates automatically", "true,false"};
    settings_["checkIntervalHours"] = {"24", "Hours between automatic checks", "1-168"};
    settings_["installMode"] = {"manual", "Install downloaded updates automatically or when asked",
                                "manual,automatic"};
    settings_["downloadSpeedKBps"] = {"10000", "Download bandwidth in kilobytes per second", "100-100000"};

    // What this computer installed before the agent started, so that the history is not empty.
    const Clock::time_point started = now_();
    auto seed = [&](int daysAgo, const char* type, const char* id, const char* title, const char* version,
                    const char* details) {
        Action action;
        action.id = nextActionId_++;
        action.time = started - std::chrono::hours(24 * daysAgo);
        action.type = type;
        action.updateItemId = id;
        action.title = title;
        action.version = version;
        action.result = "succeeded";
        action.details = details;
        history_.push_back(action);
    };
    seed(30, "install", "ORV-2026-1101", "Orvik Updater core", "2.4.0", "Installed");
    seed(21, "install", "ORV-2026-1104", "Security definitions, November 2026", "2026.11.4", "Installed");
    seed(2, "check", "", "Check for updates", "", "No new updates");
}

const std::map<std::string, UpdateServiceState::Handler>& UpdateServiceState::handlers() {
    static const std::map<std::string, Handler> table = {
        {"init", &UpdateServiceState::opInit},
        {"quit", &UpdateServiceState::opQuit},
        {"getUIState", &UpdateServiceState::opGetUIState},
        {"setEulaStatus", &UpdateServiceState::opSetEulaStatus},
        {"getEulaStatus", &UpdateServiceState::opGetEulaStatus},
        {"getStatusContent", &UpdateServiceState::opGetStatusContent},
        {"checkForUpdates", &UpdateServiceState::opCheckForUpdates},
        {"cancelCheckForUpdates", &UpdateServiceState::opCancelCheckForUpdates},
        {"getLastActions", &UpdateServiceState::opGetLastActions},
        {"getItemStatus", &UpdateServiceState::opGetItemStatus},
        {"downloadAndInstall", &UpdateServiceState::opDownloadAndInstall},
        {"getDownloadContent", &UpdateServiceState::opGetDownloadContent},
        {"startDownload", &UpdateServiceState::opStartDownload},
        {"pauseDownload", &UpdateServiceState::opPauseDownload},
        {"resumeDownload", &UpdateServiceState::opResumeDownload},
        {"cancelDownload", &UpdateServiceState::opCancelDownload},
        {"getInstallerContent", &UpdateServiceState::opGetInstallerContent},
        {"install", &UpdateServiceState::opInstall},
        {"rollback", &UpdateServiceState::opRollback},
        {"getActionHistory", &UpdateServiceState::opGetActionHistory},
        {"hideUpdate", &UpdateServiceState::opHideUpdate},
        {"unhideUpdate", &UpdateServiceState::opUnhideUpdate},
        {"setUpdateSetting", &UpdateServiceState::opSetUpdateSetting},
        {"getUpdateSetting", &UpdateServiceState::opGetUpdateSetting},
        {"remindLater", &UpdateServiceState::opRemindLater},
        {"uinotify", &UpdateServiceState::opUinotify},
        {"cancelStatus", &UpdateServiceState::opCancelStatus},
        {"functionEnable", &UpdateServiceState::opFunctionEnable},
    };
    return table;
}

ServiceReply UpdateServiceState::handle(const std::string& operation, const std::string& requestXml,
                                        std::vector<ServiceEvent>& events) {
    pugi::xml_document reply;
    // Events of a request that fails are not published: the state it describes did not change.
    std::vector<ServiceEvent> raised;
    try {
        const auto handler = handlers().find(operation);
        if (handler == handlers().end())
            throw ServiceError(kUnknownOperation, "Unknown operation: " + operation);
        const auto& operations = serviceOperations();
        const auto name = std::find_if(operations.begin(), operations.end(), [&](const OperationName& entry) {
            return operation == entry.operation;
        });
        pugi::xml_document request;
        if (!request.load_string(requestXml.c_str())) {
            throw ServiceError(kMalformedRequest, "The " + operation + " request is not well-formed XML");
        }
        pugi::xml_node body = request.document_element();
        if (std::string(body.name()) != name->requestElement) {
            throw ServiceError(kMalformedRequest, "The " + operation + " request must be a " +
                                                      name->requestElement + " document, not " + body.name());
        }
        Request call{operation, body, startResponse(reply, 0, "Success"), raised};
        (this->*handler->second)(call);
    } catch (const ServiceError& error) {
        reply.reset();
        startResponse(reply, error.code, error.what());
        return ServiceReply{false, writeDocument(reply)};
    }
    events.insert(events.end(), raised.begin(), raised.end());
    return ServiceReply{true, writeDocument(reply)};
}

// ---- helpers ----

std::string UpdateServiceState::time(Clock::time_point point) const {
    if (point == Clock::time_point{}) return "";
    const std::time_t seconds = Clock::to_time_t(point);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

UpdateServiceState::Session& UpdateServiceState::requireSession(Request& request) {
    const std::string id = childText(request.body, "uisessionId");
    if (id.empty()) throw ServiceError(kNoSession, "No UI session given: call init first");
    auto found = sessions_.find(id);
    if (found == sessions_.end()) throw ServiceError(kNoSession, "Unknown UI session: " + id);
    return found->second;
}

UpdateServiceState::UpdateItem& UpdateServiceState::requireItem(Request& request) {
    const std::string id = childText(request.body, "updateItemId");
    if (id.empty()) throw ServiceError(kBadArgument, "No update id given");
    for (auto& item : items_) {
        if (item.id == id && item.offered) return item;
    }
    throw ServiceError(kUnknownUpdate, "Unknown update: " + id);
}

void UpdateServiceState::requireEula() const {
    if (!eulaAccepted_) throw ServiceError(kEulaNotAccepted, "The licence agreement has not been accepted");
}

void UpdateServiceState::setState(UpdateItem& item, ItemState state, std::vector<ServiceEvent>& events) {
    const ItemState previous = item.state;
    item.state = state;
    events.push_back(makeEvent("itemStateChanged", "ItemStateChanged", [&](pugi::xml_node event) {
        addText(event, "updateItemId", item.id);
        addText(event, "previousState", itemStateName(previous));
        addText(event, "state", itemStateName(state));
        writeItem(event, item);
    }));
}

void UpdateServiceState::record(const std::string& type, const UpdateItem* item, const std::string& result,
                                const std::string& details) {
    Action action;
    action.id = nextActionId_++;
    action.time = now_();
    action.type = type;
    if (item != nullptr) {
        action.updateItemId = item->id;
        action.title = item->title;
        action.version = item->version;
    }
    action.result = result;
    action.details = details;
    history_.push_back(action);
    while (history_.size() > kMaxHistory) history_.pop_front();
}

// Automatic checks follow the last check by the configured interval; before the first check, or with
// automatic checks off, there is none.
UpdateServiceState::Clock::time_point UpdateServiceState::nextCheck() const {
    long long hours = 0;
    if (settings_.at("autoCheck").value != "true" || lastCheck_ == Clock::time_point{} ||
        !parseWholeNumber(settings_.at("checkIntervalHours").value, hours)) {
        return {};
    }
    return lastCheck_ + std::chrono::hours(hours);
}

int64_t UpdateServiceState::bytesPerTick() const {
    long long speed = 0;
    parseWholeNumber(settings_.at("downloadSpeedKBps").value, speed);
    return static_cast<int64_t>(speed) * 1024 * kTickMilliseconds / 1000;
}

int UpdateServiceState::availableCount() const {
    return static_cast<int>(std::count_if(items_.begin(), items_.end(), [](const UpdateItem& item) {
        return item.offered && !item.hidden && item.state != ItemState::Installed;
    }));
}

int UpdateServiceState::countInState(ItemState state) const {
    return static_cast<int>(std::count_if(items_.begin(), items_.end(),
                                          [&](const UpdateItem& item) { return item.state == state; }));
}

std::string UpdateServiceState::serviceState() const {
    if (checking_) return "checking";
    if (countInState(ItemState::Installing) > 0) return "installing";
    if (countInState(ItemState::Downloading) > 0) return "downloading";
    return "idle";
}

void UpdateServiceState::beginDownload(UpdateItem& item, bool installAfter,
                                       std::vector<ServiceEvent>& events) {
    item.bytesDone = 0;
    item.installAfterDownload = installAfter;
    item.notice.clear();
    setState(item, ItemState::Downloading, events);
}

void UpdateServiceState::beginInstall(UpdateItem& item, std::vector<ServiceEvent>& events) {
    item.installTicks = 0;
    item.installAfterDownload = false;
    item.notice.clear();
    setState(item, ItemState::Installing, events);
}

void UpdateServiceState::finishCheck(const std::string& result, std::vector<ServiceEvent>& events) {
    checking_ = false;
    checkTicks_ = 0;
    lastCheck_ = now_();
    lastCheckResult_ = result;
    int found = 0;
    if (result == "completed") {
        for (auto& item : items_) {
            if (!item.offered && item.installedVersion != item.version) {
                item.offered = true;
                ++found;
            }
        }
    }
    const int available = availableCount();
    const std::string details =
        result == "completed" ? std::to_string(found) + " new, " + std::to_string(available) + " available"
                              : "Cancelled";
    record("check", nullptr, result == "completed" ? "succeeded" : "cancelled", details);
    history_.back().title = "Check for updates";
    events.push_back(makeEvent("checkFinished", "CheckFinished", [&](pugi::xml_node event) {
        addText(event, "result", result);
        addNumber(event, "found", found);
        addNumber(event, "availableCount", available);
        addText(event, "lastCheck", time(lastCheck_));
    }));
}

// ---- timer ----

void UpdateServiceState::advance(std::vector<ServiceEvent>& events) {
    if (!checking_ && nextCheck() != Clock::time_point{} && now_() >= nextCheck()) {
        checking_ = true;
        checkTicks_ = 0;
        events.push_back(makeEvent("checkProgress", "CheckProgress", [&](pugi::xml_node event) {
            addText(event, "serviceState", "checking");
            addNumber(event, "percent", 0);
        }));
    } else if (checking_) {
        ++checkTicks_;
        if (checkTicks_ >= kCheckTicks) {
            finishCheck("completed", events);
        } else {
            events.push_back(makeEvent("checkProgress", "CheckProgress", [&](pugi::xml_node event) {
                addText(event, "serviceState", "checking");
                addNumber(event, "percent", checkTicks_ * 100 / kCheckTicks);
            }));
        }
    }

    // Downloads running at the same time share the bandwidth.
    const int downloading = countInState(ItemState::Downloading);
    const int64_t share = downloading > 0 ? std::max<int64_t>(1, bytesPerTick() / downloading) : 0;
    for (auto& item : items_) {
        if (item.state == ItemState::Downloading) {
            item.bytesDone = std::min(item.size, item.bytesDone + share);
            events.push_back(makeEvent("downloadProgress", "DownloadProgress", [&](pugi::xml_node event) {
                addText(event, "updateItemId", item.id);
                addText(event, "state", "downloading");
                addNumber(event, "percent", item.size > 0 ? item.bytesDone * 100 / item.size : 100);
                addNumber(event, "bytesDone", item.bytesDone);
                addNumber(event, "size", item.size);
            }));
            if (item.bytesDone >= item.size) {
                item.notice = "Downloaded, ready to install";
                record("download", &item, "succeeded", "Downloaded " + std::to_string(item.size) + " bytes");
                setState(item, ItemState::Downloaded, events);
                const bool automatic = settings_.at("installMode").value == "automatic";
                if ((item.installAfterDownload || automatic) && eulaAccepted_) beginInstall(item, events);
            }
        } else if (item.state == ItemState::Installing) {
            ++item.installTicks;
            events.push_back(makeEvent("installProgress", "InstallProgress", [&](pugi::xml_node event) {
                addText(event, "updateItemId", item.id);
                addText(event, "state", "installing");
                addNumber(event, "percent", std::min(100, item.installTicks * 100 / kInstallTicks));
            }));
            if (item.installTicks >= kInstallTicks) {
                item.previousVersion = item.installedVersion;
                item.installedVersion = item.version;
                item.bytesDone = 0;
                item.notice =
                    item.requiresRestart ? "Installed; restart the computer to finish" : "Installed";
                record("install", &item, "succeeded", item.notice);
                setState(item, ItemState::Installed, events);
            }
        }
    }
}

// ---- operations ----

void UpdateServiceState::opInit(Request& request) {
    if (static_cast<int>(sessions_.size()) >= kMaxSessions) {
        auto oldest = std::min_element(sessions_.begin(), sessions_.end(), [](const auto& a, const auto& b) {
            return a.second.order < b.second.order;
        });
        sessions_.erase(oldest);
    }
    const std::string id = newSessionId_();
    Session& session = sessions_[id];
    session.domId = childText(request.body, "domId");
    session.uiMode = "visible";
    session.order = ++sessionOrder_;
    pugi::xml_node content = request.response.append_child("Session");
    addText(content, "uiSessionId", id);
    addText(content, "domId", session.domId);
    addText(content, "serviceName", "Orvik Updater");
    addText(content, "serviceVersion", "0.7");
}

void UpdateServiceState::opQuit(Request& request) {
    requireSession(request);
    const std::string id = childText(request.body, "uisessionId");
    sessions_.erase(id);
    pugi::xml_node content = request.response.append_child("Session");
    addText(content, "uiSessionId", id);
    addFlag(content, "closed", true);
}

void UpdateServiceState::opGetUIState(Request& request) {
    const Session& session = requireSession(request);
    pugi::xml_node content = request.response.append_child("UIState");
    addText(content, "serviceState", serviceState());
    addNumber(content, "checkPercent", checking_ ? checkTicks_ * 100 / kCheckTicks : 0);
    addFlag(content, "eulaAccepted", eulaAccepted_);
    addText(content, "uiMode", session.uiMode);
    addNumber(content, "availableCount", availableCount());
    addNumber(content, "activeDownloads", countInState(ItemState::Downloading));
    addNumber(content, "activeInstalls", countInState(ItemState::Installing));
}

void UpdateServiceState::opSetEulaStatus(Request& request) {
    requireSession(request);
    const std::string accepted = childText(request.body, "accepted");
    if (accepted != "true" && accepted != "false" && accepted != "1" && accepted != "0") {
        throw ServiceError(kBadArgument, "accepted must be true or false, not \"" + accepted + "\"");
    }
    const bool value = accepted == "true" || accepted == "1";
    if (value != eulaAccepted_) {
        eulaAccepted_ = value;
        record("eula", nullptr, value ? "accepted" : "declined",
               std::string("Licence agreement ") + kEulaVersion);
        history_.back().title = "Licence agreement";
        request.events.push_back(makeEvent("eulaChanged", "EulaChanged", [&](pugi::xml_node event) {
            addFlag(event, "eulaAccepted", eulaAccepted_);
        }));
    }
    pugi::xml_node content = request.response.append_child("Eula");
    addFlag(content, "accepted", eulaAccepted_);
    addText(content, "version", kEulaVersion);
}

void UpdateServiceState::opGetEulaStatus(Request& request) {
    requireSession(request);
    pugi::xml_node content = request.response.append_child("Eula");
    addFlag(content, "accepted", eulaAccepted_);
    addText(content, "version", kEulaVersion);
    addText(content, "text", kEulaText);
}

void UpdateServiceState::opGetStatusContent(Request& request) {
    requireSession(request);
    pugi::xml_node content = request.response.append_child("StatusContent");
    addText(content, "serviceState", serviceState());
    addNumber(content, "checkPercent", checking_ ? checkTicks_ * 100 / kCheckTicks : 0);
    addText(content, "lastCheck", time(lastCheck_));
    addText(content, "lastCheckResult", lastCheckResult_);
    addText(content, "nextCheck", time(nextCheck()));
    addFlag(content, "eulaAccepted", eulaAccepted_);
    addNumber(content, "availableCount", availableCount());
    addNumber(content, "hiddenCount", std::count_if(items_.begin(), items_.end(), [](const UpdateItem& item) {
                  return item.hidden;
              }));
    addNumber(content, "installedCount", countInState(ItemState::Installed));
    addNumber(content, "activeDownloads", countInState(ItemState::Downloading));
    addText(content, "remindAt", remindAt_ > now_() ? time(remindAt_) : "");
    const bool restart = std::any_of(items_.begin(), items_.end(), [](const UpdateItem& item) {
        return item.state == ItemState::Installed && item.requiresRestart;
    });
    addFlag(content, "restartRequired", restart);
    pugi::xml_node updates = request.response.append_child("Updates");
    pugi::xml_node hidden = request.response.append_child("HiddenUpdates");
    for (const auto& item : items_) {
        if (item.offered) writeItem(item.hidden ? hidden : updates, item);
    }
}

void UpdateServiceState::opCheckForUpdates(Request& request) {
    requireSession(request);
    if (checking_) throw ServiceError(kWrongState, "A check for updates is already running");
    checking_ = true;
    checkTicks_ = 0;
    request.events.push_back(makeEvent("checkProgress", "CheckProgress", [&](pugi::xml_node event) {
        addText(event, "serviceState", "checking");
        addNumber(event, "percent", 0);
    }));
    pugi::xml_node content = request.response.append_child("Check");
    addText(content, "serviceState", "checking");
    addNumber(content, "percent", 0);
}

void UpdateServiceState::opCancelCheckForUpdates(Request& request) {
    requireSession(request);
    if (!checking_) throw ServiceError(kWrongState, "No check for updates is running");
    finishCheck("cancelled", request.events);
    pugi::xml_node content = request.response.append_child("Check");
    addText(content, "serviceState", serviceState());
    addText(content, "result", "cancelled");
}

namespace {

void writeAction(pugi::xml_node parent, const UpdateServiceState::Action& action, const std::string& time) {
    pugi::xml_node element = parent.append_child("Action");
    addNumber(element, "id", action.id);
    addText(element, "time", time);
    addText(element, "type", action.type);
    addText(element, "updateItemId", action.updateItemId);
    addText(element, "title", action.title);
    addText(element, "version", action.version);
    addText(element, "result", action.result);
    addText(element, "details", action.details);
}

}  // namespace

void UpdateServiceState::opGetLastActions(Request& request) {
    requireSession(request);
    pugi::xml_node actions = request.response.append_child("Actions");
    int written = 0;
    for (auto action = history_.rbegin(); action != history_.rend() && written < kLastActionsCount;
         ++action, ++written) {
        writeAction(actions, *action, time(action->time));
    }
}

void UpdateServiceState::opGetItemStatus(Request& request) {
    requireSession(request);
    writeItem(request.response, requireItem(request));
}

void UpdateServiceState::opDownloadAndInstall(Request& request) {
    requireSession(request);
    UpdateItem& item = requireItem(request);
    requireEula();
    switch (item.state) {
        case ItemState::Available:
            if (item.hidden) throw ServiceError(kWrongState, "Update " + item.id + " is hidden");
            beginDownload(item, true, request.events);
            break;
        case ItemState::Paused:
            item.installAfterDownload = true;
            setState(item, ItemState::Downloading, request.events);
            break;
        case ItemState::Downloading:
            item.installAfterDownload = true;
            break;
        case ItemState::Downloaded:
            beginInstall(item, request.events);
            break;
        case ItemState::Installing:
        case ItemState::Installed:
            throw ServiceError(kWrongState, "Update " + item.id + " is already " + itemStateName(item.state));
    }
    writeItem(request.response, item);
}

void UpdateServiceState::opGetDownloadContent(Request& request) {
    requireSession(request);
    pugi::xml_node downloads = request.response.append_child("Downloads");
    for (const auto& item : items_) {
        if (item.state == ItemState::Downloading || item.state == ItemState::Paused ||
            item.state == ItemState::Downloaded) {
            writeItem(downloads, item);
        }
    }
}

void UpdateServiceState::opStartDownload(Request& request) {
    requireSession(request);
    UpdateItem& item = requireItem(request);
    requireEula();
    if (item.state != ItemState::Available) {
        throw ServiceError(kWrongState,
                           "Update " + item.id + " cannot be downloaded: it is " + itemStateName(item.state));
    }
    if (item.hidden) throw ServiceError(kWrongState, "Update " + item.id + " is hidden");
    beginDownload(item, false, request.events);
    writeItem(request.response, item);
}

void UpdateServiceState::opPauseDownload(Request& request) {
    requireSession(request);
    UpdateItem& item = requireItem(request);
    if (item.state != ItemState::Downloading) {
        throw ServiceError(kWrongState,
                           "Update " + item.id + " is not downloading: it is " + itemStateName(item.state));
    }
    setState(item, ItemState::Paused, request.events);
    writeItem(request.response, item);
}

void UpdateServiceState::opResumeDownload(Request& request) {
    requireSession(request);
    UpdateItem& item = requireItem(request);
    if (item.state != ItemState::Paused) {
        throw ServiceError(kWrongState,
                           "Update " + item.id + " is not paused: it is " + itemStateName(item.state));
    }
    requireEula();
    setState(item, ItemState::Downloading, request.events);
    writeItem(request.response, item);
}

void UpdateServiceState::opCancelDownload(Request& request) {
    requireSession(request);
    UpdateItem& item = requireItem(request);
    if (item.state != ItemState::Downloading && item.state != ItemState::Paused) {
        throw ServiceError(kWrongState, "Update " + item.id + " has no download to cancel: it is " +
                                            itemStateName(item.state));
    }
    record(
        "download", &item, "cancelled",
        "Cancelled after " + std::to_string(item.bytesDone) + " of " + std::to_string(item.size) + " bytes");
    item.bytesDone = 0;
    item.installAfterDownload = false;
    item.notice = "Download cancelled";
    setState(item, ItemState::Available, request.events);
    writeItem(request.response, item);
}

void UpdateServiceState::opGetInstallerContent(Request& request) {
    requireSession(request);
    pugi::xml_node ready = request.response.append_child("ReadyToInstall");
    pugi::xml_node installed = request.response.append_child("Installed");
    for (const auto& item : items_) {
        if (item.state == ItemState::Downloaded || item.state == ItemState::Installing)
            writeItem(ready, item);
        if (item.state == ItemState::Installed) writeItem(installed, item);
    }
}

void UpdateServiceState::opInstall(Request& request) {
    requireSession(request);
    UpdateItem& item = requireItem(request);
    requireEula();
    if (item.state != ItemState::Downloaded) {
        throw ServiceError(kWrongState,
                           "Update " + item.id + " is not downloaded: it is " + itemStateName(item.state));
    }
    beginInstall(item, request.events);
    writeItem(request.response, item);
}

void UpdateServiceState::opRollback(Request& request) {
    requireSession(request);
    UpdateItem& item = requireItem(request);
    if (item.state != ItemState::Installed) {
        throw ServiceError(kWrongState,
                           "Update " + item.id + " is not installed: it is " + itemStateName(item.state));
    }
    const std::string restored = item.previousVersion;
    item.installedVersion = restored;
    item.previousVersion.clear();
    item.notice = restored.empty() ? "Removed" : "Rolled back to " + restored;
    record("rollback", &item, "succeeded", item.notice);
    setState(item, ItemState::Available, request.events);
    writeItem(request.response, item);
}

void UpdateServiceState::opGetActionHistory(Request& request) {
    requireSession(request);
    long long from = 0;
    long long count = 10;
    const std::string fromText = childText(request.body, "from");
    const std::string countText = childText(request.body, "count");
    if (!fromText.empty() && (!parseWholeNumber(fromText, from) || from < 0)) {
        throw ServiceError(kBadArgument,
                           "from must be a whole number of 0 or more, not \"" + fromText + "\"");
    }
    if (!countText.empty() && (!parseWholeNumber(countText, count) || count < 1 || count > kMaxHistoryPage)) {
        throw ServiceError(kBadArgument, "count must be a whole number from 1 to " +
                                             std::to_string(kMaxHistoryPage) + ", not \"" + countText + "\"");
    }
    std::string filter = childText(request.body, "filter");
    std::set<std::string> types;
    if (filter != "all") {
        for (const auto& type : splitList(filter)) {
            if (!kActionTypes.count(type))
                throw ServiceError(kBadArgument, "Unknown action type in filter: " + type);
            types.insert(type);
        }
    }
    std::string sort = childText(request.body, "sort");
    if (sort.empty()) sort = "newest";
    if (sort != "newest" && sort != "oldest" && sort != "title") {
        throw ServiceError(kBadArgument, "sort must be newest, oldest or title, not \"" + sort + "\"");
    }

    std::vector<const Action*> selected;
    for (const auto& action : history_) {
        if (types.empty() || types.count(action.type)) selected.push_back(&action);
    }
    if (sort == "newest") {
        std::reverse(selected.begin(), selected.end());
    } else if (sort == "title") {
        std::stable_sort(selected.begin(), selected.end(),
                         [](const Action* a, const Action* b) { return a->title < b->title; });
    }

    const long long total = static_cast<long long>(selected.size());
    const long long first = std::min(from, total);
    const long long last = std::min(total, first + count);
    pugi::xml_node page = request.response.append_child("ActionHistory");
    addNumber(page, "total", total);
    addNumber(page, "from", first);
    addNumber(page, "count", last - first);
    addText(page, "filter", types.empty() ? "all" : filter);
    addText(page, "sort", sort);
    pugi::xml_node actions = request.response.append_child("Actions");
    for (long long index = first; index < last; ++index) {
        writeAction(actions, *selected[index], time(selected[index]->time));
    }
}

void UpdateServiceState::opHideUpdate(Request& request) {
    requireSession(request);
    UpdateItem& item = requireItem(request);
    if (item.hidden) throw ServiceError(kWrongState, "Update " + item.id + " is already hidden");
    if (item.state != ItemState::Available) {
        throw ServiceError(
            kWrongState, "Update " + item.id + " cannot be hidden while it is " + itemStateName(item.state));
    }
    item.hidden = true;
    record("hide", &item, "succeeded", "Hidden");
    setState(item, item.state, request.events);
    writeItem(request.response, item);
}

void UpdateServiceState::opUnhideUpdate(Request& request) {
    requireSession(request);
    UpdateItem& item = requireItem(request);
    if (!item.hidden) throw ServiceError(kWrongState, "Update " + item.id + " is not hidden");
    item.hidden = false;
    record("unhide", &item, "succeeded", "Shown again");
    setState(item, item.state, request.events);
    writeItem(request.response, item);
}

void UpdateServiceState::opSetUpdateSetting(Request& request) {
    requireSession(request);
    const std::string key = childText(request.body, "key");
    const std::string value = childText(request.body, "value");
    auto found = settings_.find(key);
    if (found == settings_.end()) throw ServiceError(kUnknownSetting, "Unknown setting: " + key);
    if (!settingAccepts(key, value)) {
        throw ServiceError(kBadArgument, "The setting " + key + " accepts " + found->second.allowed +
                                             ", not \"" + value + "\"");
    }
    if (found->second.value != value) {
        found->second.value = value;
        record("setting", nullptr, "succeeded", key + " = " + value);
        history_.back().title = found->second.description;
        request.events.push_back(makeEvent("settingChanged", "SettingChanged", [&](pugi::xml_node event) {
            addText(event, "key", key);
            addText(event, "value", value);
        }));
    }
    pugi::xml_node setting = request.response.append_child("Setting");
    addText(setting, "key", key);
    addText(setting, "value", found->second.value);
    addText(setting, "description", found->second.description);
    addText(setting, "allowed", found->second.allowed);
}

void UpdateServiceState::opGetUpdateSetting(Request& request) {
    requireSession(request);
    const std::string key = childText(request.body, "key");
    if (!key.empty() && !settings_.count(key)) throw ServiceError(kUnknownSetting, "Unknown setting: " + key);
    pugi::xml_node settings = request.response.append_child("Settings");
    for (const auto& [name, entry] : settings_) {
        if (!key.empty() && name != key) continue;
        pugi::xml_node setting = settings.append_child("Setting");
        addText(setting, "key", name);
        addText(setting, "value", entry.value);
        addText(setting, "description", entry.description);
        addText(setting, "allowed", entry.allowed);
    }
}

void UpdateServiceState::opRemindLater(Request& request) {
    requireSession(request);
    remindAt_ = now_() + kRemindLaterDelay;
    pugi::xml_node content = request.response.append_child("Reminder");
    addText(content, "remindAt", time(remindAt_));
}

void UpdateServiceState::opUinotify(Request& request) {
    Session& session = requireSession(request);
    const std::string mode = childText(request.body, "uimode");
    if (mode != "visible" && mode != "minimized" && mode != "hidden") {
        throw ServiceError(kBadArgument, "uimode must be visible, minimized or hidden, not \"" + mode + "\"");
    }
    session.uiMode = mode;
    pugi::xml_node content = request.response.append_child("UINotify");
    addText(content, "uiMode", mode);
}

void UpdateServiceState::opCancelStatus(Request& request) {
    requireSession(request);
    UpdateItem& item = requireItem(request);
    item.notice.clear();
    writeItem(request.response, item);
}

void UpdateServiceState::opFunctionEnable(Request& request) {
    requireSession(request);
    const std::string target = childText(request.body, "target");
    auto anyIn = [&](ItemState state) {
        return std::any_of(items_.begin(), items_.end(), [&](const UpdateItem& item) {
            return item.offered && !item.hidden && item.state == state;
        });
    };
    const char* noEula = "The licence agreement has not been accepted";
    struct Function {
        const char* target;
        bool enabled;
        const char* reason;
    };
    const std::vector<Function> functions = {
        {"checkForUpdates", !checking_, checking_ ? "A check for updates is running" : ""},
        {"download", eulaAccepted_ && anyIn(ItemState::Available),
         !eulaAccepted_                ? noEula
         : anyIn(ItemState::Available) ? ""
                                       : "No update to download"},
        {"install", eulaAccepted_ && anyIn(ItemState::Downloaded),
         !eulaAccepted_                 ? noEula
         : anyIn(ItemState::Downloaded) ? ""
                                        : "No downloaded update"},
        {"rollback", anyIn(ItemState::Installed), anyIn(ItemState::Installed) ? "" : "No installed update"},
        {"hide", anyIn(ItemState::Available), anyIn(ItemState::Available) ? "" : "No update to hide"},
        {"settings", true, ""},
        {"history", true, ""},
    };
    const bool known = target.empty() || std::any_of(functions.begin(), functions.end(),
                                                     [&](const Function& f) { return target == f.target; });
    if (!known) throw ServiceError(kBadArgument, "Unknown function: " + target);
    pugi::xml_node list = request.response.append_child("Functions");
    for (const auto& function : functions) {
        if (!target.empty() && target != function.target) continue;
        pugi::xml_node element = list.append_child("Function");
        addText(element, "target", function.target);
        addFlag(element, "enabled", function.enabled);
        addText(element, "reason", function.reason);
    }
}

}  // namespace sample_service
