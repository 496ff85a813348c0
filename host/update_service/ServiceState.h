// What an update service knows during one run of the agent, and the rules that several
// operations and the timer share: moving an item to another state (with its event), recording an
// action, starting a download or an install, ending a check, and the counts that replies report.
// Not thread-safe: the bus side (SampleUpdateService.cpp) serialises every use under one mutex.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ServiceRecords.h"

namespace update_service {

struct ServiceState {
    // newSessionId makes the identifier handed out by init; now gives the time stamps; the service
    // brings its updates (none offered yet) and its settings with their defaults.
    ServiceState(std::function<std::string()> newSessionId, std::function<Clock::time_point()> now,
                 std::vector<UpdateItem> items, std::map<std::string, Setting> settings);

    // The item changes to state (or stays in it) and an ItemStateChanged event tells so.
    void setState(UpdateItem& item, ItemState state, std::vector<ServiceEvent>& events);
    // Appends an action of now to the history, which keeps the newest kMaxHistory.
    void record(const std::string& type, const UpdateItem* item, const std::string& result,
                const std::string& details);
    void beginDownload(UpdateItem& item, bool installAfter, std::vector<ServiceEvent>& events);
    void beginInstall(UpdateItem& item, std::vector<ServiceEvent>& events);
    // Ends the running check as "completed" (offering what it found) or "cancelled".
    void finishCheck(const std::string& result, std::vector<ServiceEvent>& events);

    // When the next automatic check is due; none before the first check or with automatic checks off.
    Clock::time_point nextCheck() const;
    int checkPercent() const;
    int availableCount() const;
    int countInState(ItemState state) const;
    std::string serviceState() const;

    std::function<std::string()> newSessionId;
    std::function<Clock::time_point()> now;
    std::vector<UpdateItem> items;
    std::map<std::string, Setting> settings;
    std::map<std::string, Session> sessions;
    int64_t sessionOrder = 0;
    std::deque<Action> history;
    int64_t nextActionId = 1;
    bool eulaAccepted = false;
    bool checking = false;
    int checkTicks = 0;     // the sample service's simulated check, in timer ticks
    int checkProgress = 0;  // percent of the running check
    // What init names the service.
    std::string serviceName = "Orvik Updater";
    // Why this service cannot roll an update back; empty where it can.
    std::string rollbackUnavailable;
    Clock::time_point lastCheck{};
    std::string lastCheckResult = "never";
    Clock::time_point remindAt{};
};

}  // namespace update_service
