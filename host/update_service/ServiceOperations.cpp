// The update services' table of operations. A row's checks run in the order listed; where two
// orders would refuse a request differently (resumeDownload looks at the state before the licence),
// the row says which comes first.
#include "ServiceOperations.h"

#include <algorithm>

namespace update_service {

namespace {

using enum Check;
using ItemState::Available, ItemState::Downloading, ItemState::Paused, ItemState::Downloaded,
    ItemState::Installed;
using op = OperationHandlers;

}  // namespace

const std::vector<ServiceOperation>& serviceOperations() {
    static const std::vector<ServiceOperation> operations = {
        {"init", "init", "Session", &op::init, {}},
        {"quit", "quit", "Session", &op::quit, {KnownSession}},
        {"getUIState", "getUIState", "UIState", &op::getUIState, {KnownSession}},
        {"setEulaStatus", "setEulaAccepted", "Eula", &op::setEulaStatus, {KnownSession}},
        {"getEulaStatus", "getEulaAccepted", "Eula", &op::getEulaStatus, {KnownSession}},
        {"getStatusContent", "getStatusContent", "StatusContent", &op::getStatusContent, {KnownSession}},
        {"checkForUpdates", "checkForUpdates", "Check", &op::checkForUpdates, {KnownSession}},
        {"cancelCheckForUpdates",
         "cancelCheckForUpdates",
         "Check",
         &op::cancelCheckForUpdates,
         {KnownSession}},
        {"getLastActions", "getLastActions", "Actions", &op::getLastActions, {KnownSession}},
        {"getItemStatus", "getItemStatus", "Update", &op::getItemStatus, {KnownSession, KnownUpdate}},
        {"downloadAndInstall",
         "downloadAndInstall",
         "Update",
         &op::downloadAndInstall,
         {KnownSession, KnownUpdate, LicenceAccepted, AllowedState, NotHidden},
         {Available, Paused, Downloading, Downloaded},
         " is already "},
        {"getDownloadContent", "getDownloadContent", "Downloads", &op::getDownloadContent, {KnownSession}},
        {"startDownload",
         "startDownload",
         "Update",
         &op::startDownload,
         {KnownSession, KnownUpdate, LicenceAccepted, AllowedState, NotHidden},
         {Available},
         " cannot be downloaded: it is "},
        {"pauseDownload",
         "pauseDownload",
         "Update",
         &op::pauseDownload,
         {KnownSession, KnownUpdate, AllowedState},
         {Downloading},
         " is not downloading: it is "},
        {"resumeDownload",
         "resumeDownload",
         "Update",
         &op::resumeDownload,
         {KnownSession, KnownUpdate, AllowedState, LicenceAccepted},
         {Paused},
         " is not paused: it is "},
        {"cancelDownload",
         "cancelDownload",
         "Update",
         &op::cancelDownload,
         {KnownSession, KnownUpdate, AllowedState},
         {Downloading, Paused},
         " has no download to cancel: it is "},
        {"getInstallerContent",
         "getInstallerContent",
         "ReadyToInstall",
         &op::getInstallerContent,
         {KnownSession}},
        {"install",
         "install",
         "Update",
         &op::install,
         {KnownSession, KnownUpdate, LicenceAccepted, AllowedState},
         {Downloaded},
         " is not downloaded: it is "},
        {"rollback",
         "rollback",
         "Update",
         &op::rollback,
         {KnownSession, CanRollBack, KnownUpdate, AllowedState},
         {Installed},
         " is not installed: it is "},
        {"getActionHistory", "getActionHistory", "ActionHistory", &op::getActionHistory, {KnownSession}},
        // Only an available update can be hidden, so a hidden one is always available.
        {"hideUpdate",
         "hideUpdate",
         "Update",
         &op::hideUpdate,
         {KnownSession, KnownUpdate, AllowedState},
         {Available},
         " cannot be hidden while it is "},
        {"unhideUpdate", "unhideUpdate", "Update", &op::unhideUpdate, {KnownSession, KnownUpdate}},
        {"setUpdateSetting", "setUpdateSetting", "Setting", &op::setUpdateSetting, {KnownSession}},
        {"getUpdateSetting", "getUpdateSetting", "Settings", &op::getUpdateSetting, {KnownSession}},
        {"remindLater", "remindLater", "Reminder", &op::remindLater, {KnownSession}},
        {"uinotify", "uinotify", "UINotify", &op::uinotify, {KnownSession}},
        {"cancelStatus", "cancelStatus", "Update", &op::cancelStatus, {KnownSession, KnownUpdate}},
        {"functionEnable", "functionEnable", "Functions", &op::functionEnable, {KnownSession}},
    };
    return operations;
}

const ServiceOperation* findOperation(const std::string& operation) {
    const auto& operations = serviceOperations();
    const auto found = std::find_if(operations.begin(), operations.end(),
                                    [&](const ServiceOperation& row) { return operation == row.operation; });
    return found == operations.end() ? nullptr : &*found;
}

}  // namespace update_service
