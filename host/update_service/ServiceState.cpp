// The update services' shared rules over its state. Called under the bus side's mutex.
#include "ServiceState.h"

#include <algorithm>

#include "ServiceDocuments.h"
#include "ServiceText.h"

namespace update_service {

ServiceState::ServiceState(std::function<std::string()> newSessionId, std::function<Clock::time_point()> now,
                           std::vector<UpdateItem> items, std::map<std::string, Setting> settings)
    : newSessionId(std::move(newSessionId)),
      now(std::move(now)),
      items(std::move(items)),
      settings(std::move(settings)) {}

void ServiceState::setState(UpdateItem& item, ItemState state, std::vector<ServiceEvent>& events) {
    const ItemState previous = item.state;
    item.state = state;
    events.push_back(makeEvent("itemStateChanged", "ItemStateChanged", [&](pugi::xml_node event) {
        addText(event, "updateItemId", item.id);
        addText(event, "previousState", itemStateName(previous));
        addText(event, "state", itemStateName(state));
        writeItem(event, item);
    }));
}

void ServiceState::record(const std::string& type, const UpdateItem* item, const std::string& result,
                          const std::string& details) {
    Action action;
    action.id = nextActionId++;
    action.time = now();
    action.type = type;
    if (item != nullptr) {
        action.updateItemId = item->id;
        action.title = item->title;
        action.version = item->version;
    }
    action.result = result;
    action.details = details;
    history.push_back(action);
    while (history.size() > kMaxHistory) history.pop_front();
}

void ServiceState::beginDownload(UpdateItem& item, bool installAfter, std::vector<ServiceEvent>& events) {
    item.bytesDone = 0;
    item.installAfterDownload = installAfter;
    item.notice.clear();
    setState(item, ItemState::Downloading, events);
}

void ServiceState::beginInstall(UpdateItem& item, std::vector<ServiceEvent>& events) {
    item.installTicks = 0;
    item.installPercent = 0;
    item.installAfterDownload = false;
    item.notice.clear();
    setState(item, ItemState::Installing, events);
}

void ServiceState::finishCheck(const std::string& result, std::vector<ServiceEvent>& events) {
    checking = false;
    checkTicks = 0;
    checkProgress = 0;
    lastCheck = now();
    lastCheckResult = result;
    int found = 0;
    if (result == "completed") {
        for (auto& item : items) {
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
    history.back().title = "Check for updates";
    events.push_back(makeEvent("checkFinished", "CheckFinished", [&](pugi::xml_node event) {
        addText(event, "result", result);
        addNumber(event, "found", found);
        addNumber(event, "availableCount", available);
        addText(event, "lastCheck", isoTime(lastCheck));
    }));
}

Clock::time_point ServiceState::nextCheck() const {
    long long hours = 0;
    if (settings.at("autoCheck").value != "true" || lastCheck == Clock::time_point{} ||
        !parseWholeNumber(settings.at("checkIntervalHours").value, hours)) {
        return {};
    }
    return lastCheck + std::chrono::hours(hours);
}

int ServiceState::checkPercent() const {
    return checking ? checkProgress : 0;
}

int ServiceState::availableCount() const {
    return static_cast<int>(std::count_if(items.begin(), items.end(), [](const UpdateItem& item) {
        return item.offered && !item.hidden && item.state != ItemState::Installed;
    }));
}

int ServiceState::countInState(ItemState state) const {
    return static_cast<int>(std::count_if(items.begin(), items.end(),
                                          [&](const UpdateItem& item) { return item.state == state; }));
}

std::string ServiceState::serviceState() const {
    if (checking) return "checking";
    if (countInState(ItemState::Installing) > 0) return "installing";
    if (countInState(ItemState::Downloading) > 0) return "downloading";
    return "idle";
}

}  // namespace update_service
