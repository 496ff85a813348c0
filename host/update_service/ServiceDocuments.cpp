// Shared reply and event pieces of the update services. Stateless.
#include "ServiceDocuments.h"

#include <ctime>

namespace update_service {

std::string isoTime(Clock::time_point point) {
    if (point == Clock::time_point{}) return "";
    const std::time_t seconds = Clock::to_time_t(point);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

void fillItem(pugi::xml_node update, const UpdateItem& item) {
    const bool installing = item.state == ItemState::Installing;
    const int64_t percent = installing      ? item.installPercent
                            : item.size > 0 ? item.bytesDone * 100 / item.size
                                            : 0;
    addTexts(update, {{"id", item.id},
                      {"title", item.title},
                      {"version", item.version},
                      {"installedVersion", item.installedVersion},
                      {"size", std::to_string(item.size)},
                      {"severity", item.severity},
                      {"description", item.description},
                      {"releaseDate", item.releaseDate},
                      {"requiresRestart", flagText(item.requiresRestart)},
                      {"state", itemStateName(item.state)},
                      {"hidden", flagText(item.hidden)},
                      {"percent", std::to_string(percent)},
                      {"bytesDone", std::to_string(item.bytesDone)},
                      {"installAfterDownload", flagText(item.installAfterDownload)},
                      {"previousVersion", item.previousVersion},
                      {"notice", item.notice}});
}

void writeItem(pugi::xml_node parent, const UpdateItem& item) {
    fillItem(parent.append_child("Update"), item);
}

void writeAction(pugi::xml_node parent, const Action& action) {
    addTexts(parent.append_child("Action"), {{"id", std::to_string(action.id)},
                                             {"time", isoTime(action.time)},
                                             {"type", action.type},
                                             {"updateItemId", action.updateItemId},
                                             {"title", action.title},
                                             {"version", action.version},
                                             {"result", action.result},
                                             {"details", action.details}});
}

void fillSetting(pugi::xml_node element, const std::string& key, const Setting& setting) {
    addTexts(element, {{"key", key},
                       {"value", setting.value},
                       {"description", setting.description},
                       {"allowed", setting.allowed}});
}

ServiceEvent makeEvent(const char* topicName, const char* type,
                       const std::function<void(pugi::xml_node)>& fill) {
    pugi::xml_document document;
    pugi::xml_node event = document.append_child("Event");
    addText(event, "Type", type);
    fill(event);
    return ServiceEvent{topicName, type, writeDocument(document)};
}

ServiceEvent checkProgressEvent(int percent) {
    return makeEvent("checkProgress", "CheckProgress", [&](pugi::xml_node event) {
        addText(event, "serviceState", "checking");
        addNumber(event, "percent", percent);
    });
}

}  // namespace update_service
