// The records an update service keeps in memory: update items and their run state, actions of
// the history, settings and UI sessions, and what one request or tick hands back to the bus side (a
// reply, events). Plain values; the state that holds them is guarded by the bus side's mutex.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace update_service {

using Clock = std::chrono::system_clock;

constexpr int kMaxSessions = 32;
constexpr size_t kMaxHistory = 500;
constexpr int kLastActionsCount = 5;
constexpr int kMaxHistoryPage = 100;

enum class ItemState { Available, Downloading, Paused, Downloaded, Installing, Installed };

// The state's name as replies and events write it.
inline const char* itemStateName(ItemState state) {
    static constexpr const char* kNames[] = {"available",  "downloading", "paused",
                                             "downloaded", "installing",  "installed"};
    return kNames[static_cast<int>(state)];
}

struct UpdateItem {
    std::string id;
    std::string title;
    std::string version;
    std::string installedVersion;
    int64_t size = 0;
    std::string severity;
    std::string description;
    std::string releaseDate;
    bool requiresRestart = false;
    // Run state.
    bool offered = false;  // found by a check
    bool hidden = false;
    ItemState state = ItemState::Available;
    int64_t bytesDone = 0;
    int installPercent = 0;
    int installTicks = 0;  // the sample service's simulated install, in timer ticks
    bool installAfterDownload = false;
    std::string previousVersion;
    std::string notice;
};

struct Action {
    int64_t id = 0;
    Clock::time_point time;
    std::string type;
    std::string updateItemId;
    std::string title;
    std::string version;
    std::string result;
    std::string details;
};

struct Setting {
    std::string value;
    std::string description;
    std::string allowed;
};

struct Session {
    std::string domId;
    std::string uiMode;
    int64_t order = 0;
};

// One event to publish: the topic ends with topicName, the document is an "Event".
struct ServiceEvent {
    std::string topicName;
    std::string type;
    std::string xml;
};

struct ServiceReply {
    bool success = false;
    std::string xml;
};

}  // namespace update_service
