// What the sample update service starts with: its fixed catalogue of five update items, the history
// entries that stand for what the computer installed before the agent started, and the licence
// agreement. Stateless.
#pragma once

#include <deque>
#include <vector>

#include "SampleDurations.h"

namespace sample_service {

inline constexpr const char* kEulaVersion = "3.2";
inline constexpr const char* kEulaText =
    "Orvik Updater licence agreement, version 3.2. The updater downloads and installs software updates "
    "for the products on this computer. It sends the versions of the installed products to the update "
    "server to find the updates that apply. Updates are provided as they are; install them at your own "
    "discretion. You may decline this agreement; the updater then only checks for updates.";

// The update items, none offered yet: a check finds them.
std::vector<UpdateItem> seedItems();
// The history as it stands when the service starts at started; action ids count from 1.
std::deque<Action> seedHistory(Clock::time_point started);

}  // namespace sample_service
