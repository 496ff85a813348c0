// The sample update service's state and rules, without the bus: the catalogue of update items, the
// licence flag, settings, UI sessions, checks, downloads and installs that advance one timer tick at a
// time, and the action history. handle answers one operation; advance moves running work by one tick.
// Not thread-safe: the bus side (SampleUpdateService.cpp) serialises every call under one mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace sample_service {

// Status codes of the service's "ERROR" replies (0 is success).
enum StatusCode : int {
    kNoSession = 1,
    kUnknownUpdate = 2,
    kBadArgument = 3,
    kWrongState = 4,
    kEulaNotAccepted = 5,
    kMalformedRequest = 6,
    kUnknownSetting = 7,
    kUnknownOperation = 8,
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

// The timer tick in the agent; durations below are counted in ticks.
constexpr int kTickMilliseconds = 100;
constexpr int kCheckTicks = 20;
constexpr int kInstallTicks = 15;
constexpr int kMaxSessions = 32;
constexpr size_t kMaxHistory = 500;
constexpr int kLastActionsCount = 5;
constexpr int kMaxHistoryPage = 100;

// The operations the service answers, in catalogue order, with the document element each request carries.
struct OperationName {
    const char* operation;
    const char* requestElement;
};
const std::vector<OperationName>& serviceOperations();

class UpdateServiceState {
  public:
    using Clock = std::chrono::system_clock;
    // newSessionId makes the identifier handed out by init; now gives the time stamps.
    UpdateServiceState(std::function<std::string()> newSessionId, std::function<Clock::time_point()> now);

    // Answers one request document for the operation; events caused by it are appended to events.
    ServiceReply handle(const std::string& operation, const std::string& requestXml,
                        std::vector<ServiceEvent>& events);
    // Moves the running check, downloads and installs on by one tick.
    void advance(std::vector<ServiceEvent>& events);

    enum class ItemState { Available, Downloading, Paused, Downloaded, Installing, Installed };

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
        int installTicks = 0;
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

  private:
    struct Request;
    using Handler = void (UpdateServiceState::*)(Request&);

    void opInit(Request& request);
    void opQuit(Request& request);
    void opGetUIState(Request& request);
    void opSetEulaStatus(Request& request);
    void opGetEulaStatus(Request& request);
    void opGetStatusContent(Request& request);
    void opCheckForUpdates(Request& request);
    void opCancelCheckForUpdates(Request& request);
    void opGetLastActions(Request& request);
    void opGetItemStatus(Request& request);
    void opDownloadAndInstall(Request& request);
    void opGetDownloadContent(Request& request);
    void opStartDownload(Request& request);
    void opPauseDownload(Request& request);
    void opResumeDownload(Request& request);
    void opCancelDownload(Request& request);
    void opGetInstallerContent(Request& request);
    void opInstall(Request& request);
    void opRollback(Request& request);
    void opGetActionHistory(Request& request);
    void opHideUpdate(Request& request);
    void opUnhideUpdate(Request& request);
    void opSetUpdateSetting(Request& request);
    void opGetUpdateSetting(Request& request);
    void opRemindLater(Request& request);
    void opUinotify(Request& request);
    void opCancelStatus(Request& request);
    void opFunctionEnable(Request& request);

    static const std::map<std::string, Handler>& handlers();

    Session& requireSession(Request& request);
    UpdateItem& requireItem(Request& request);
    void requireEula() const;
    void setState(UpdateItem& item, ItemState state, std::vector<ServiceEvent>& events);
    void record(const std::string& type, const UpdateItem* item, const std::string& result,
                const std::string& details);
    void beginDownload(UpdateItem& item, bool installAfter, std::vector<ServiceEvent>& events);
    void beginInstall(UpdateItem& item, std::vector<ServiceEvent>& events);
    void finishCheck(const std::string& result, std::vector<ServiceEvent>& events);
    Clock::time_point nextCheck() const;
    int64_t bytesPerTick() const;
    int availableCount() const;
    int countInState(ItemState state) const;
    std::string serviceState() const;
    std::string time(Clock::time_point point) const;

    std::function<std::string()> newSessionId_;
    std::function<Clock::time_point()> now_;
    std::vector<UpdateItem> items_;
    std::map<std::string, Setting> settings_;
    std::map<std::string, Session> sessions_;
    int64_t sessionOrder_ = 0;
    std::deque<Action> history_;
    int64_t nextActionId_ = 1;
    bool eulaAccepted_ = false;
    bool checking_ = false;
    int checkTicks_ = 0;
    Clock::time_point lastCheck_{};
    std::string lastCheckResult_ = "never";
    Clock::time_point remindAt_{};

    friend struct UpdateServiceStateAccess;
};

const char* itemStateName(UpdateServiceState::ItemState state);

}  // namespace sample_service
