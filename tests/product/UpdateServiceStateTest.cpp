// The sample update service's rules, driven without the bus: requests are built as the plug-in's
// templates build them, replies are read back with pugixml, and time advances one tick per call.
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <map>
#include <string>
#include <vector>

#include "UpdateServiceState.h"

namespace sample_service {
namespace {

// Drives UpdateServiceState directly and checks its XML replies, its events and its history. call
// builds a request and hands it to send, which runs state.handle and parses the answer into a
// Reply; ticks runs state.advance, which moves checks, downloads and installs along. Both add to
// the one events vector, so a test interested only in later events clears it first. Items are
// unknown until a check has ended, which is why many tests begin with acceptAndCheck. The clock is
// the field now, and it stands still unless a test moves it.
constexpr const char* kLanguagePack = "ORV-2026-1020";  // 3.1 MB
constexpr const char* kDriver = "ORV-2026-1115";        // 7 MB, needs a restart

// One answer, raw and parsed. It is passed around by unique_ptr because an xml_document cannot be
// copied, and nodes taken from it are valid only while the Reply lives.
struct Reply {
    bool success = false;
    // Starts at -1, the same value send falls back to when the status is missing, so an absent
    // code cannot pass for the 0 of success.
    int code = -1;
    std::string message;
    std::string xml;
    pugi::xml_document document;
    // Gives a null node if there is no such element. pugixml lets lookups continue on a null node
    // and ends them in an empty string or the default, so tests can chain without checks.
    pugi::xml_node response() const { return document.child("Response"); }
};

class UpdateServiceStateTest : public ::testing::Test {
  protected:
    // Both callbacks read fields of the fixture: ids come out as session-1, session-2 and so on,
    // and the time is whatever now holds at the moment of the call.
    UpdateServiceStateTest()
        : state([this] { return "session-" + std::to_string(++sessions); }, [this] { return now; }) {}

    // Builds the request the way the plug-in fills a template: element per field, text escaped.
    std::unique_ptr<Reply> call(const std::string& operation,
                                const std::vector<std::pair<std::string, std::string>>& fields,
                                bool withSession = true) {
        // The root element defaults to the operation name and is replaced if the service's table
        // lists another one. An operation outside the table keeps its own name.
        std::string element = operation;
        for (const auto& entry : serviceOperations()) {
            if (operation == entry.operation) element = entry.requestElement;
        }
        pugi::xml_document request;
        pugi::xml_node root = request.append_child(element.c_str());
        // An empty session still produces the element, so clearing session tests an empty id;
        // leaving the element out takes withSession false, as for init.
        if (withSession) root.append_child("uisessionId").text().set(session.c_str());
        for (const auto& [name, value] : fields) root.append_child(name.c_str()).text().set(value.c_str());
        std::ostringstream text;
        request.save(text, "", pugi::format_raw | pugi::format_no_declaration);
        return send(operation, text.str());
    }

    // Takes the XML as it stands, so tests can also pass broken or mismatched documents. Refusals
    // must parse as well as successes.
    std::unique_ptr<Reply> send(const std::string& operation, const std::string& xml) {
        auto reply = std::make_unique<Reply>();
        const ServiceReply answer = state.handle(operation, xml, events);
        reply->success = answer.success;
        reply->xml = answer.xml;
        EXPECT_TRUE(reply->document.load_string(answer.xml.c_str())) << answer.xml;
        reply->code = reply->response().child("Status").child("statusCode").text().as_int(-1);
        reply->message = reply->response().child("Status").child("statusMessage").text().as_string();
        return reply;
    }

    // Replaces the current session without ending the old one. A failed ASSERT leaves only this
    // helper, so the test goes on with the previous value of session.
    void openSession() {
        auto reply = call("init", {{"domId", "main"}}, false);
        ASSERT_TRUE(reply->success);
        session = reply->response().child("Session").child("uiSessionId").text().as_string();
    }

    // Leaves the licence accepted, the check finished and the updates available. It adds a eula
    // and a check entry to the history, and its events stay in the vector.
    void acceptAndCheck() {
        openSession();
        ASSERT_TRUE(call("setEulaStatus", {{"accepted", "true"}})->success);
        ASSERT_TRUE(call("checkForUpdates", {})->success);
        ticks(kCheckTicks);
    }

    // Moves the service's work along but not the clock; a test that needs time to pass has to
    // change now as well.
    void ticks(int count) {
        for (int tick = 0; tick < count; ++tick) state.advance(events);
    }

    // Asks through a normal request, so it needs a valid session. It costs no tick, which lets
    // tickWhile look at the state between two steps.
    std::string itemState(const char* id) {
        auto reply = call("getItemStatus", {{"updateItemId", id}});
        EXPECT_TRUE(reply->success) << reply->xml;
        return reply->response().child("Update").child("state").text().as_string();
    }

    // Ticks until the item leaves the state, bounded so that a stuck item fails the test.
    void tickWhile(const char* id, const std::string& running) {
        // Returns without a tick if the item is not in that state to begin with, so callers check
        // the state reached afterwards. The bound of 2000 ticks applies to one call, not to the
        // whole test.
        for (int tick = 0; tick < 2000 && itemState(id) == running; ++tick) state.advance(events);
        ASSERT_NE(itemState(id), running);
    }

    std::vector<std::string> eventTypes() const {
        std::vector<std::string> types;
        for (const auto& event : events) types.push_back(event.type);
        return types;
    }

    // A fixed start, 57 * 365 = 20805 days after the clock's epoch, so results do not depend on
    // when the tests run.
    UpdateServiceState::Clock::time_point now{std::chrono::hours(24 * 365 * 57)};
    int sessions = 0;
    std::string session;
    std::vector<ServiceEvent> events;
    // Declared last, so the fields its callbacks read are built before it and destroyed after it.
    UpdateServiceState state;
};

TEST_F(UpdateServiceStateTest, EveryOperationButInitNeedsAKnownSession) {
    for (const auto& operation : serviceOperations()) {
        if (std::string(operation.operation) == "init") continue;
        // No session has been opened and no check has run, yet the answer must be kNoSession: the
        // session is tested before the item, the licence or the state.
        session.clear();
        auto missing = call(operation.operation, {{"updateItemId", kDriver}});
        EXPECT_FALSE(missing->success) << operation.operation;
        EXPECT_EQ(missing->code, kNoSession) << operation.operation;
        session = "not-a-session";
        auto unknown = call(operation.operation, {{"updateItemId", kDriver}});
        EXPECT_EQ(unknown->code, kNoSession) << operation.operation;
        EXPECT_EQ(unknown->message, "Unknown UI session: not-a-session");
    }
    EXPECT_TRUE(events.empty());
}

TEST_F(UpdateServiceStateTest, SuccessRepliesCarryStatusZeroAndSuccess) {
    openSession();
    auto reply = call("getUIState", {});
    EXPECT_TRUE(reply->success);
    EXPECT_EQ(reply->code, 0);
    EXPECT_EQ(reply->message, "Success");
    EXPECT_EQ(std::string(reply->response().child("UIState").child("serviceState").text().as_string()),
              "idle");
}

TEST_F(UpdateServiceStateTest, InitHandsOutSessionsAndQuitEndsThem) {
    openSession();
    const std::string first = session;
    openSession();
    EXPECT_NE(first, session);
    // Ends the second session only. The first one, restored below, must keep working.
    EXPECT_TRUE(call("quit", {})->success);
    EXPECT_EQ(call("getUIState", {})->code, kNoSession);
    session = first;
    EXPECT_TRUE(call("getUIState", {})->success);
}

TEST_F(UpdateServiceStateTest, MalformedRequestsAreRefused) {
    openSession();
    EXPECT_EQ(send("getUIState", "<getUIState><uisessionId>")->code, kMalformedRequest);
    // The licence call's document element differs from its operation name; the operation name is refused.
    EXPECT_EQ(
        send("setEulaStatus", "<setEulaStatus><uisessionId>" + session + "</uisessionId></setEulaStatus>")
            ->code,
        kMalformedRequest);
    // Carries no session either, so the operation name has to be judged before the session.
    EXPECT_EQ(send("noSuchOperation", "<noSuchOperation/>")->code, kUnknownOperation);
}

TEST_F(UpdateServiceStateTest, UpdatesAppearOnlyAfterACheck) {
    openSession();
    EXPECT_EQ(call("getItemStatus", {{"updateItemId", kDriver}})->code, kUnknownUpdate);
    ASSERT_TRUE(call("checkForUpdates", {})->success);
    // One check at a time: a second request is refused while the first still runs.
    EXPECT_EQ(call("checkForUpdates", {})->code, kWrongState);
    ticks(kCheckTicks);
    auto status = call("getStatusContent", {});
    int listed = 0;
    for (auto update : status->response().child("Updates").children("Update")) {
        EXPECT_STREQ(update.child("state").text().as_string(), "available");
        ++listed;
    }
    EXPECT_EQ(listed, 5);
    EXPECT_STREQ(status->response().child("StatusContent").child("lastCheckResult").text().as_string(),
                 "completed");
    // Events are stored in the order raised, so the ends of the list show that progress came first
    // and that nothing followed the finish.
    EXPECT_EQ(eventTypes().front(), "CheckProgress");
    EXPECT_EQ(eventTypes().back(), "CheckFinished");
    EXPECT_EQ(call("cancelCheckForUpdates", {})->code, kWrongState);
}

TEST_F(UpdateServiceStateTest, AutomaticChecksFollowTheLastCheckByTheInterval) {
    acceptAndCheck();
    auto status = call("getStatusContent", {});
    EXPECT_FALSE(
        std::string(status->response().child("StatusContent").child("nextCheck").text().as_string()).empty());
    // The clock stood still during the check, so these are exactly 23 hours since it ended. The
    // tick is needed because an automatic check starts in advance, not when the time changes.
    now += std::chrono::hours(23);
    ticks(1);
    EXPECT_STREQ(call("getUIState", {})->response().child("UIState").child("serviceState").text().as_string(),
                 "idle");
    // Now exactly 24 hours after the last check, which already counts as due: the default interval
    // lies above 23 hours and reaches no further than 24.
    now += std::chrono::hours(1);
    ticks(1);
    EXPECT_STREQ(call("getUIState", {})->response().child("UIState").child("serviceState").text().as_string(),
                 "checking");
    // Finishes the automatic check, so that the idle state expected below comes from the setting
    // and not from a check still in progress.
    ticks(kCheckTicks);

    ASSERT_TRUE(call("setUpdateSetting", {{"key", "autoCheck"}, {"value", "false"}})->success);
    now += std::chrono::hours(48);
    ticks(1);
    status = call("getStatusContent", {});
    EXPECT_STREQ(status->response().child("StatusContent").child("serviceState").text().as_string(), "idle");
    EXPECT_STREQ(status->response().child("StatusContent").child("nextCheck").text().as_string(), "");
}

TEST_F(UpdateServiceStateTest, CancelledCheckFindsNothing) {
    openSession();
    ASSERT_TRUE(call("checkForUpdates", {})->success);
    // Far enough to be under way but not finished; kCheckTicks has to stay above 3, or the cancel
    // would be refused.
    ticks(3);
    ASSERT_TRUE(call("cancelCheckForUpdates", {})->success);
    // Enough ticks for a whole check, which shows that the cancelled one does not carry on unseen.
    ticks(kCheckTicks);
    EXPECT_EQ(call("getItemStatus", {{"updateItemId", kDriver}})->code, kUnknownUpdate);
    auto history = call("getLastActions", {});
    EXPECT_STREQ(history->response().child("Actions").child("Action").child("result").text().as_string(),
                 "cancelled");
}

TEST_F(UpdateServiceStateTest, DownloadsNeedTheLicence) {
    openSession();
    // Checking works without the licence; only the downloads below are held back by it.
    ASSERT_TRUE(call("checkForUpdates", {})->success);
    ticks(kCheckTicks);
    auto refused = call("startDownload", {{"updateItemId", kDriver}});
    EXPECT_EQ(refused->code, kEulaNotAccepted);
    EXPECT_EQ(refused->message, "The licence agreement has not been accepted");
    EXPECT_EQ(call("downloadAndInstall", {{"updateItemId", kDriver}})->code, kEulaNotAccepted);
    EXPECT_EQ(call("setEulaStatus", {{"accepted", "yes"}})->code, kBadArgument);
    ASSERT_TRUE(call("setEulaStatus", {{"accepted", "true"}})->success);
    EXPECT_TRUE(call("startDownload", {{"updateItemId", kDriver}})->success);
}

TEST_F(UpdateServiceStateTest, DownloadProgressesPausesResumesAndFinishes) {
    acceptAndCheck();
    ASSERT_TRUE(call("startDownload", {{"updateItemId", kDriver}})->success);
    // Two ticks must move some bytes and still leave the 7 MB unfinished, or the pause would be
    // refused.
    ticks(2);
    ASSERT_TRUE(call("pauseDownload", {{"updateItemId", kDriver}})->success);
    auto paused = call("getItemStatus", {{"updateItemId", kDriver}});
    const long long bytesAtPause = paused->response().child("Update").child("bytesDone").text().as_llong();
    EXPECT_GT(bytesAtPause, 0);
    // A paused item must ignore ticks: the byte count after ten of them is compared with the one
    // at the pause.
    ticks(10);
    auto still = call("getItemStatus", {{"updateItemId", kDriver}});
    EXPECT_EQ(still->response().child("Update").child("bytesDone").text().as_llong(), bytesAtPause);
    EXPECT_STREQ(still->response().child("Update").child("state").text().as_string(), "paused");
    EXPECT_EQ(call("pauseDownload", {{"updateItemId", kDriver}})->code, kWrongState);

    ASSERT_TRUE(call("resumeDownload", {{"updateItemId", kDriver}})->success);
    tickWhile(kDriver, "downloading");
    EXPECT_EQ(itemState(kDriver), "downloaded");

    // Progress events only ever go forward and end at 100.
    long long last = -1;
    for (const auto& event : events) {
        if (event.type != "DownloadProgress") continue;
        pugi::xml_document document;
        document.load_string(event.xml.c_str());
        const long long percent = document.child("Event").child("percent").text().as_llong();
        // An equal percentage is allowed, since a tick can move less than one percent. Only one
        // item is downloaded in this test, so the events form a single series.
        EXPECT_GE(percent, last);
        last = percent;
    }
    EXPECT_EQ(last, 100);
}

TEST_F(UpdateServiceStateTest, CancelledDownloadStartsOverAndIsRecorded) {
    acceptAndCheck();
    ASSERT_TRUE(call("startDownload", {{"updateItemId", kDriver}})->success);
    ticks(2);
    auto cancelled = call("cancelDownload", {{"updateItemId", kDriver}});
    ASSERT_TRUE(cancelled->success);
    EXPECT_STREQ(cancelled->response().child("Update").child("state").text().as_string(), "available");
    EXPECT_EQ(cancelled->response().child("Update").child("bytesDone").text().as_llong(), 0);
    // The history lists the newest entry first by default, so the first Action is the cancelled
    // download.
    auto history = call("getActionHistory", {{"filter", "download"}});
    EXPECT_STREQ(history->response().child("Actions").child("Action").child("result").text().as_string(),
                 "cancelled");
    EXPECT_EQ(call("cancelDownload", {{"updateItemId", kDriver}})->code, kWrongState);
}

TEST_F(UpdateServiceStateTest, InstallAndRollbackChangeTheInstalledVersion) {
    acceptAndCheck();
    // Still available but not downloaded. This refused install must leave no history entry, or the
    // list at the end would be one longer.
    EXPECT_EQ(call("install", {{"updateItemId", kDriver}})->code, kWrongState);
    ASSERT_TRUE(call("startDownload", {{"updateItemId", kDriver}})->success);
    tickWhile(kDriver, "downloading");
    ASSERT_TRUE(call("install", {{"updateItemId", kDriver}})->success);
    tickWhile(kDriver, "installing");
    auto installed = call("getItemStatus", {{"updateItemId", kDriver}});
    pugi::xml_node update = installed->response().child("Update");
    EXPECT_STREQ(update.child("state").text().as_string(), "installed");
    EXPECT_STREQ(update.child("installedVersion").text().as_string(), "5.1.3");
    EXPECT_STREQ(update.child("notice").text().as_string(), "Installed; restart the computer to finish");

    // Puts back the earlier version and makes the update available again. With nothing left to
    // undo, a second rollback is refused.
    auto rolledBack = call("rollback", {{"updateItemId", kDriver}});
    ASSERT_TRUE(rolledBack->success);
    EXPECT_STREQ(rolledBack->response().child("Update").child("installedVersion").text().as_string(),
                 "5.0.8");
    EXPECT_STREQ(rolledBack->response().child("Update").child("state").text().as_string(), "available");
    EXPECT_EQ(call("rollback", {{"updateItemId", kDriver}})->code, kWrongState);

    auto history = call("getActionHistory", {{"filter", "install,rollback"}, {"sort", "newest"}});
    std::vector<std::string> types;
    for (auto action : history->response().child("Actions").children("Action")) {
        types.push_back(action.child("type").text().as_string());
    }
    // Newest first: the rollback, this test's install, then two installs the history held from the
    // start. The filter takes several types separated by commas.
    EXPECT_EQ(types, (std::vector<std::string>{"rollback", "install", "install", "install"}));
}

TEST_F(UpdateServiceStateTest, DownloadAndInstallAndAutomaticModeInstallWithoutBeingAsked) {
    acceptAndCheck();
    ASSERT_TRUE(call("downloadAndInstall", {{"updateItemId", kLanguagePack}})->success);
    tickWhile(kLanguagePack, "downloading");
    // If the item had stopped at downloaded, this would return at once and the expectation below
    // would fail, so the install must follow without a request.
    tickWhile(kLanguagePack, "installing");
    EXPECT_EQ(itemState(kLanguagePack), "installed");

    ASSERT_TRUE(call("setUpdateSetting", {{"key", "installMode"}, {"value", "automatic"}})->success);
    // A plain startDownload this time: in automatic mode the setting alone causes the install.
    ASSERT_TRUE(call("startDownload", {{"updateItemId", kDriver}})->success);
    tickWhile(kDriver, "downloading");
    tickWhile(kDriver, "installing");
    EXPECT_EQ(itemState(kDriver), "installed");
}

TEST_F(UpdateServiceStateTest, OperationsInTheWrongStateAreRefused) {
    acceptAndCheck();
    ASSERT_TRUE(call("startDownload", {{"updateItemId", kDriver}})->success);
    // The rows share one state: the driver is downloading and the language pack is available. They
    // can run in sequence because a refused request changes nothing.
    const struct {
        const char* operation;
        const char* id;
        int code;
    } cases[] = {
        {"startDownload", kDriver, kWrongState},       // already downloading
        {"resumeDownload", kDriver, kWrongState},      // not paused
        {"hideUpdate", kDriver, kWrongState},          // busy items cannot be hidden
        {"unhideUpdate", kLanguagePack, kWrongState},  // not hidden
        {"pauseDownload", kLanguagePack, kWrongState},
        {"install", kLanguagePack, kWrongState},
        {"getItemStatus", "ORV-0000-0000", kUnknownUpdate},
        {"startDownload", "", kBadArgument},
    };
    for (const auto& row : cases) {
        auto reply = call(row.operation, {{"updateItemId", row.id}});
        EXPECT_FALSE(reply->success) << row.operation << " " << row.id;
        EXPECT_EQ(reply->code, row.code) << row.operation << " " << row.id << ": " << reply->message;
    }
}

TEST_F(UpdateServiceStateTest, HiddenUpdatesLeaveTheListAndComeBack) {
    acceptAndCheck();
    ASSERT_TRUE(call("hideUpdate", {{"updateItemId", kLanguagePack}})->success);
    auto status = call("getStatusContent", {});
    EXPECT_STREQ(status->response().child("HiddenUpdates").child("Update").child("id").text().as_string(),
                 kLanguagePack);
    for (auto update : status->response().child("Updates").children("Update")) {
        // A hidden item moves from Updates to HiddenUpdates; it must not be listed in both.
        EXPECT_STRNE(update.child("id").text().as_string(), kLanguagePack);
    }
    EXPECT_EQ(call("startDownload", {{"updateItemId", kLanguagePack}})->code, kWrongState);
    EXPECT_EQ(call("hideUpdate", {{"updateItemId", kLanguagePack}})->code, kWrongState);
    ASSERT_TRUE(call("unhideUpdate", {{"updateItemId", kLanguagePack}})->success);
    // The download is accepted again, so unhiding restores the item fully and not just its place
    // in the list.
    EXPECT_TRUE(call("startDownload", {{"updateItemId", kLanguagePack}})->success);
}

TEST_F(UpdateServiceStateTest, HistoryPagesFiltersAndSorts) {
    acceptAndCheck();  // three seeded entries, then eula and check
    auto all = call("getActionHistory", {{"from", ""}, {"count", ""}, {"filter", ""}, {"sort", ""}});
    ASSERT_TRUE(all->success) << all->xml;
    EXPECT_EQ(all->response().child("ActionHistory").child("total").text().as_int(), 5);
    std::vector<long long> ids;
    for (auto action : all->response().child("Actions").children("Action"))
        ids.push_back(action.child("id").text().as_llong());
    EXPECT_EQ(ids, (std::vector<long long>{5, 4, 3, 2, 1}));

    // from counts entries to skip, starting at zero. Oldest first the ids are 1 to 5; skipping 1
    // and taking 2 gives 2 and 3.
    auto page = call("getActionHistory", {{"from", "1"}, {"count", "2"}, {"sort", "oldest"}});
    ids.clear();
    for (auto action : page->response().child("Actions").children("Action"))
        ids.push_back(action.child("id").text().as_llong());
    EXPECT_EQ(ids, (std::vector<long long>{2, 3}));

    // Starting beyond the five entries is a valid request with an empty page, not a bad argument.
    auto past = call("getActionHistory", {{"from", "50"}});
    EXPECT_TRUE(past->success);
    EXPECT_FALSE(past->response().child("Actions").child("Action"));

    auto checks = call("getActionHistory", {{"filter", "check"}, {"sort", "title"}});
    // The total counts the entries that match the filter, not the whole history of five: one
    // seeded check and the one just run.
    EXPECT_EQ(checks->response().child("ActionHistory").child("total").text().as_int(), 2);

    // 0 and 101 lie just outside the accepted count of 1 to 100. "5x" shows that a number followed
    // by other text is refused and not cut short.
    const std::pair<const char*, const char*> bad[] = {
        {"count", "0"}, {"count", "101"},     {"count", "ten"}, {"count", "5x"},
        {"from", "-1"}, {"filter", "reboot"}, {"sort", "size"},
    };
    for (const auto& [field, value] : bad) {
        auto reply = call("getActionHistory", {{field, value}});
        EXPECT_EQ(reply->code, kBadArgument) << field << "=" << value;
    }
}

TEST_F(UpdateServiceStateTest, SettingsAreValidatedAndChangeTheDownloadSpeed) {
    acceptAndCheck();
    // With no key named, the reply lists the settings together, and none of them may have an empty
    // value.
    auto all = call("getUpdateSetting", {{"key", ""}});
    int count = 0;
    for (auto setting : all->response().child("Settings").children("Setting")) {
        EXPECT_FALSE(std::string(setting.child("value").text().as_string()).empty());
        ++count;
    }
    EXPECT_EQ(count, 4);
    EXPECT_EQ(call("getUpdateSetting", {{"key", "colour"}})->code, kUnknownSetting);
    EXPECT_EQ(call("setUpdateSetting", {{"key", "colour"}, {"value", "red"}})->code, kUnknownSetting);
    // The numbers sit one step past a limit: the interval ends at 168 hours, a week, and the speed
    // begins at 100, which is accepted further down.
    const std::pair<const char*, const char*> bad[] = {
        {"autoCheck", "yes"},     {"checkIntervalHours", "0"}, {"checkIntervalHours", "169"},
        {"installMode", "later"}, {"downloadSpeedKBps", "99"}, {"downloadSpeedKBps", ""},
    };
    for (const auto& [key, value] : bad) {
        EXPECT_EQ(call("setUpdateSetting", {{"key", key}, {"value", value}})->code, kBadArgument)
            << key << "=" << value;
    }

    ASSERT_TRUE(call("setUpdateSetting", {{"key", "downloadSpeedKBps"}, {"value", "100"}})->success);
    EXPECT_EQ(eventTypes().back(), "SettingChanged");
    ASSERT_TRUE(call("startDownload", {{"updateItemId", kDriver}})->success);
    ticks(1);
    auto item = call("getItemStatus", {{"updateItemId", kDriver}});
    // One tick stands for a tenth of a second: 100 KB/s is 102400 bytes a second, so 10240 bytes
    // after one tick.
    EXPECT_EQ(item->response().child("Update").child("bytesDone").text().as_llong(), 100 * 1024 / 10);
}

TEST_F(UpdateServiceStateTest, RefusedRequestsRaiseNoEvents) {
    acceptAndCheck();
    // Drops the events of the check and the licence, so that whatever is left afterwards comes
    // from the two refused requests.
    events.clear();
    EXPECT_FALSE(call("install", {{"updateItemId", kDriver}})->success);
    EXPECT_FALSE(call("setUpdateSetting", {{"key", "installMode"}, {"value", "later"}})->success);
    EXPECT_TRUE(events.empty());
}

TEST_F(UpdateServiceStateTest, TextsWithMarkupTravelEscaped) {
    auto reply = call("init", {{"domId", "<a & \"b\">"}}, false);
    ASSERT_TRUE(reply->success);
    EXPECT_STREQ(reply->response().child("Session").child("domId").text().as_string(), "<a & \"b\">");
    // The parsed value above is equal to the original, while the raw reply must not hold the
    // markup as typed; together they show it was escaped exactly once.
    EXPECT_EQ(reply->xml.find("<a &"), std::string::npos);
}

TEST_F(UpdateServiceStateTest, FunctionEnableFollowsTheState) {
    openSession();
    // Neither the licence nor a check is there yet, so the function is off. It is asked again
    // below once both are in place.
    auto download = call("functionEnable", {{"target", "download"}});
    EXPECT_STREQ(
        download->response().child("Functions").child("Function").child("enabled").text().as_string(),
        "false");
    EXPECT_EQ(call("functionEnable", {{"target", "reboot"}})->code, kBadArgument);
    ASSERT_TRUE(call("setEulaStatus", {{"accepted", "true"}})->success);
    ASSERT_TRUE(call("checkForUpdates", {})->success);
    ticks(kCheckTicks);
    download = call("functionEnable", {{"target", "download"}});
    EXPECT_STREQ(
        download->response().child("Functions").child("Function").child("enabled").text().as_string(),
        "true");
    EXPECT_EQ(call("uinotify", {{"uimode", "fullscreen"}})->code, kBadArgument);
    EXPECT_TRUE(call("uinotify", {{"uimode", "minimized"}})->success);
}

// Every way an install could start once the licence, accepted before, is declined again.
struct AfterDecline {
    // Becomes part of the test's name, so it has to be unique and made of letters, digits or
    // underscores.
    const char* name;
    const char* start;        // the operation that began the download, while the licence was accepted
    bool automatic;           // installMode automatic
    bool declineMidDownload;  // declined while it runs; else once it is downloaded
    const char* thenAsk;      // asked once declined (null: the download's own end is what would install)
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the struct's namespace.
// Without it, failures would show the struct's raw bytes.
void PrintTo(const AfterDecline& way, std::ostream* out) {
    *out << way.name;
}

// Adds the parameter to the existing fixture, so that the helpers and the state can be used inside
// TEST_P.
class LicenceDeclinedAgain : public UpdateServiceStateTest,
                             public ::testing::WithParamInterface<AfterDecline> {};

TEST_P(LicenceDeclinedAgain, NothingInstalls) {
    const AfterDecline& way = GetParam();
    acceptAndCheck();
    if (way.automatic) {
        ASSERT_TRUE(call("setUpdateSetting", {{"key", "installMode"}, {"value", "automatic"}})->success);
    }
    ASSERT_TRUE(call(way.start, {{"updateItemId", kDriver}})->success);
    // For these rows the update is fully downloaded before the licence is declined; the others
    // decline straight after the start, without a tick in between.
    if (!way.declineMidDownload) tickWhile(kDriver, "downloading");
    ASSERT_TRUE(call("setEulaStatus", {{"accepted", "false"}})->success);
    // The earlier check and download raised events of their own; from here on only what happens
    // after the decline counts.
    events.clear();
    if (way.thenAsk != nullptr) {
        auto refused = call(way.thenAsk, {{"updateItemId", kDriver}});
        EXPECT_FALSE(refused->success);
        EXPECT_EQ(refused->code, kEulaNotAccepted);
        EXPECT_EQ(refused->message, "The licence agreement has not been accepted");
    }
    // Finishes the download in the rows that declined during it and returns at once in the others.
    // Declining does not stop a running download, so all rows end up as downloaded.
    tickWhile(kDriver, "downloading");
    // Longer than a whole install, so one that had been started wrongly would show in the state,
    // the events or the history.
    ticks(kInstallTicks + 5);
    EXPECT_EQ(itemState(kDriver), "downloaded");
    for (const std::string& type : eventTypes()) EXPECT_NE(type, "InstallProgress");
    // Asks for the largest page, so that an entry for the driver cannot hide behind the page size.
    // The seeded installs are in the list too, so the ids are compared and not the number of
    // entries.
    auto installs = call("getActionHistory", {{"filter", "install"}, {"count", "100"}});
    for (auto action : installs->response().child("Actions").children("Action")) {
        EXPECT_STRNE(action.child("updateItemId").text().as_string(), kDriver);
    }
}

// The first two rows ask for an install after the decline. The last two ask for nothing: there the
// pending install or the automatic mode would act when the download ends.
INSTANTIATE_TEST_SUITE_P(
    UpdateServiceStateTest, LicenceDeclinedAgain,
    ::testing::Values(AfterDecline{"InstallADownloadedUpdate", "startDownload", false, false, "install"},
                      AfterDecline{"DownloadAndInstallADownloadedUpdate", "startDownload", false, false,
                                   "downloadAndInstall"},
                      AfterDecline{"ADownloadAndInstallThatRuns", "downloadAndInstall", false, true, nullptr},
                      AfterDecline{"AnAutomaticInstallMode", "startDownload", true, true, nullptr}),
    [](const ::testing::TestParamInfo<AfterDecline>& info) { return std::string(info.param.name); });

TEST_F(UpdateServiceStateTest, AHiddenUpdateIsNeitherDownloadedNorInstalled) {
    // Accepts the licence first, so the refusals below can only be due to the item being hidden.
    acceptAndCheck();
    ASSERT_TRUE(call("hideUpdate", {{"updateItemId", kLanguagePack}})->success);
    events.clear();
    for (const char* operation : {"downloadAndInstall", "startDownload"}) {
        auto refused = call(operation, {{"updateItemId", kLanguagePack}});
        EXPECT_FALSE(refused->success) << operation;
        EXPECT_EQ(refused->code, kWrongState) << operation;
        EXPECT_EQ(refused->message, std::string("Update ") + kLanguagePack + " is hidden") << operation;
    }
    // The clock has not moved, so no automatic check falls due, and an event here could only come
    // from the refused requests.
    ticks(kInstallTicks + 5);
    EXPECT_TRUE(events.empty());
    auto item = call("getItemStatus", {{"updateItemId", kLanguagePack}});
    EXPECT_STREQ(item->response().child("Update").child("state").text().as_string(), "available");
    EXPECT_STREQ(item->response().child("Update").child("hidden").text().as_string(), "true");
    // The refused downloadAndInstall must not leave its install request behind, or a later plain
    // download of the item would install it.
    EXPECT_STREQ(item->response().child("Update").child("installAfterDownload").text().as_string(), "false");
}

}  // namespace
}  // namespace sample_service
