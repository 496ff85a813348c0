// Handlers both update services share for the action history (the newest actions, and pages that are filtered
// and sorted) and for the settings. Called under the bus side's mutex after the row's checks.
#include <algorithm>
#include <set>

#include "CommonHandlers.h"
#include "ServiceDocuments.h"
#include "ServiceError.h"
#include "ServiceSettings.h"
#include "ServiceText.h"

namespace update_service::handlers {

namespace {

const std::set<std::string> kActionTypes = {"check", "download", "install", "rollback",
                                            "hide",  "unhide",   "eula",    "setting"};

// The history page a request asks for; refuses values out of range.
struct HistoryQuery {
    long long from = 0;
    long long count = 10;
    std::string filter;
    std::set<std::string> types;  // empty: every type
    std::string sort;
};

HistoryQuery readHistoryQuery(pugi::xml_node body) {
    HistoryQuery query;
    const std::string fromText = childText(body, "from");
    const std::string countText = childText(body, "count");
    if (!fromText.empty() && (!parseWholeNumber(fromText, query.from) || query.from < 0)) {
        throw ServiceError(kBadArgument,
                           "from must be a whole number of 0 or more, not \"" + fromText + "\"");
    }
    if (!countText.empty() &&
        (!parseWholeNumber(countText, query.count) || query.count < 1 || query.count > kMaxHistoryPage)) {
        throw ServiceError(kBadArgument, "count must be a whole number from 1 to " +
                                             std::to_string(kMaxHistoryPage) + ", not \"" + countText + "\"");
    }
    query.filter = childText(body, "filter");
    if (query.filter != "all") {
        for (const auto& type : splitList(query.filter)) {
            if (!kActionTypes.count(type))
                throw ServiceError(kBadArgument, "Unknown action type in filter: " + type);
            query.types.insert(type);
        }
    }
    query.sort = childText(body, "sort");
    if (query.sort.empty()) query.sort = "newest";
    if (query.sort != "newest" && query.sort != "oldest" && query.sort != "title") {
        throw ServiceError(kBadArgument, "sort must be newest, oldest or title, not \"" + query.sort + "\"");
    }
    return query;
}

}  // namespace

void getLastActions(ServiceState& state, OperationCall& call) {
    int written = 0;
    for (auto action = state.history.rbegin(); action != state.history.rend() && written < kLastActionsCount;
         ++action, ++written) {
        writeAction(call.content, *action);
    }
}

void getActionHistory(ServiceState& state, OperationCall& call) {
    const HistoryQuery query = readHistoryQuery(call.body);
    std::vector<const Action*> selected;
    for (const auto& action : state.history) {
        if (query.types.empty() || query.types.count(action.type)) selected.push_back(&action);
    }
    if (query.sort == "newest") {
        std::reverse(selected.begin(), selected.end());
    } else if (query.sort == "title") {
        std::stable_sort(selected.begin(), selected.end(),
                         [](const Action* a, const Action* b) { return a->title < b->title; });
    }

    const long long total = static_cast<long long>(selected.size());
    const long long first = std::min(query.from, total);
    const long long last = std::min(total, first + query.count);
    addNumber(call.content, "total", total);
    addNumber(call.content, "from", first);
    addNumber(call.content, "count", last - first);
    addText(call.content, "filter", query.types.empty() ? "all" : query.filter);
    addText(call.content, "sort", query.sort);
    pugi::xml_node actions = call.response.append_child("Actions");
    for (long long index = first; index < last; ++index) writeAction(actions, *selected[index]);
}

void setUpdateSetting(ServiceState& state, OperationCall& call) {
    const std::string key = childText(call.body, "key");
    const std::string value = childText(call.body, "value");
    auto found = state.settings.find(key);
    if (found == state.settings.end()) throw ServiceError(kUnknownSetting, "Unknown setting: " + key);
    if (!settingAccepts(found->second, value)) {
        throw ServiceError(kBadArgument, "The setting " + key + " accepts " + found->second.allowed +
                                             ", not \"" + value + "\"");
    }
    if (found->second.value != value) {
        found->second.value = value;
        state.record("setting", nullptr, "succeeded", key + " = " + value);
        state.history.back().title = found->second.description;
        call.events.push_back(makeEvent("settingChanged", "SettingChanged", [&](pugi::xml_node event) {
            addText(event, "key", key);
            addText(event, "value", value);
        }));
    }
    fillSetting(call.content, key, found->second);
}

void getUpdateSetting(ServiceState& state, OperationCall& call) {
    const std::string key = childText(call.body, "key");
    if (!key.empty() && !state.settings.count(key))
        throw ServiceError(kUnknownSetting, "Unknown setting: " + key);
    for (const auto& [name, entry] : state.settings) {
        if (!key.empty() && name != key) continue;
        fillSetting(call.content.append_child("Setting"), name, entry);
    }
}

}  // namespace update_service::handlers
