// The pieces of the update services' replies and events that several operations write: an
// update item, an action, a setting, an event document, and the time format. Built on ServiceXml.
// Stateless; safe on any thread.
#pragma once

#include <functional>
#include <string>

#include "ServiceRecords.h"
#include "ServiceXml.h"

namespace update_service {

// UTC in ISO 8601 ("2026-12-01T08:00:00Z"); the empty text for a time that never was.
std::string isoTime(Clock::time_point point);

// Fills element with the item's fields; writeItem appends an "Update" element to parent and fills it.
void fillItem(pugi::xml_node element, const UpdateItem& item);
void writeItem(pugi::xml_node parent, const UpdateItem& item);
// Appends an "Action" element.
void writeAction(pugi::xml_node parent, const Action& action);
// Fills element with the setting's key, value, description and allowed values.
void fillSetting(pugi::xml_node element, const std::string& key, const Setting& setting);

// An "Event" document whose first child is its Type; fill adds the rest.
ServiceEvent makeEvent(const char* topicName, const char* type,
                       const std::function<void(pugi::xml_node)>& fill);
// The CheckProgress event of a running check.
ServiceEvent checkProgressEvent(int percent);

}  // namespace update_service
