// The sample update service's starting data. Stateless.
#include "ServiceSeed.h"

namespace sample_service {

// Builds the data a new ServiceState starts from: the catalogue items, and a short history dated
// back from the start time. The ServiceState constructor calls both functions and takes its next
// action id from the length of the history, so the ids given here must run without gaps. Each call
// builds new containers, which the caller owns and may change.
std::vector<UpdateItem> seedItems() {
    auto item = [](const char* id, const char* title, const char* version, const char* installed,
                   int64_t size, const char* severity, const char* date, bool restart,
                   const char* description) {
        // Fields not set below keep the defaults of UpdateItem: Available, not offered, not
        // hidden, no bytes done.
        UpdateItem entry;
        entry.id = id;
        entry.title = title;
        entry.version = version;
        // Empty means no version is installed. finishCheck only compares this text with version,
        // so such an item is offered like an outdated one.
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

std::deque<Action> seedHistory(Clock::time_point started) {
    std::deque<Action> history;
    auto seed = [&](int daysAgo, const char* type, const char* id, const char* title, const char* version,
                    const char* details) {
        Action action;
        // The size is read before the entry is added, so the three entries get 1, 2 and 3 and the
        // first action recorded later gets 4.
        action.id = static_cast<int64_t>(history.size()) + 1;
        action.time = started - std::chrono::hours(24 * daysAgo);
        action.type = type;
        action.updateItemId = id;
        action.title = title;
        action.version = version;
        action.result = "succeeded";
        action.details = details;
        history.push_back(action);
    };
    // Entries go in oldest first, because ServiceState::record appends at the back and drops from
    // the front. The versions of the two installs match the installed versions in seedItems, 2.4.0
    // and 2026.11.4; change them together.
    seed(30, "install", "ORV-2026-1101", "Orvik Updater core", "2.4.0", "Installed");
    seed(21, "install", "ORV-2026-1104", "Security definitions, November 2026", "2026.11.4", "Installed");
    // A check concerns no single item, so its id and version stay empty. This entry doesn't set
    // lastCheck, so it schedules no automatic check.
    seed(2, "check", "", "Check for updates", "", "No new updates");
    return history;
}

}  // namespace sample_service
