// The PackageKit update service through the real agent and plug-in against a real packagekitd on a
// private system bus: each row of the service's mapping table is called as the page calls it (".svc"
// requests) and its events are read from the events web socket. Debian's dummy backend lists powertop
// (a normal update), kernel (a bug fix) and gtkhtml2 (a security one); this folder's test backend
// (TestBackend.c) holds downloads under way, asks for a licence and fails on demand.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/packagekit/PackageKitDaemons.h"
#include "tests/support/AgentProcess.h"
#include "tests/support/HttpText.h"
#include "tests/support/LoopbackClient.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Client;

// Prefix of each service address: call() appends an operation and ".svc", openEvents() appends
// "allEvents.ws".
const std::string kService = "/UpdateServiceProxySkeleton/";
// PackageKit package ids have four parts split by semicolons: name, version, architecture and
// data. The tests compare whole ids, so these must match the dummy backend's letter for letter.
const std::string kPowertop = "powertop;1.8-1.fc8;i386;fedora";
const std::string kKernel = "kernel;2.6.23-0.115.rc3.git1.fc8;i386;installed";
const std::string kGtkhtml = "gtkhtml2;2.19.1-4.fc8;i386;fedora";
// The test backend's updates: tools (48 MB), studio (asks for its licence), kernel.
const std::string kTestBackend = "pserver_test";
// These ids are repeated in the updates table of TestBackend.c, which looks them up with strcmp; a
// version changed in one place must be changed in the other.
const std::string kTools = "orvik-tools;2.4.0-1;amd64;orvik-stable";
const std::string kStudio = "orvik-studio;5.0.0-1;amd64;orvik-stable";
const std::string kOrvikKernel = "orvik-kernel;6.1.69-1;amd64;orvik-security";

// Percent-encodes a form value byte by byte, so that the semicolons of a package id reach the
// service as data: "powertop;1.8-1.fc8" becomes "powertop%3B1.8-1.fc8". The unsigned char keeps
// isalnum's argument in its valid range and gives %02X exactly two digits for bytes above 127.
std::string encode(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_') {
            out += static_cast<char>(c);
        } else {
            // Four bytes hold the percent sign, two hex digits and the terminating null.
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

// Returns the first string member of this name at any depth of the JSON, so a caller that means
// one update must cut it out with updateIn() first. The value ends at the next quote, and the name
// goes into the pattern as it is, so it must hold no regex signs. A missing member, or one that is
// not a string, gives nullopt, which compares unequal to any expected text.
std::optional<std::string> jsonText(const std::string& json, const std::string& name) {
    std::smatch match;
    if (!std::regex_search(json, match, std::regex("\"" + name + "\"\\s*:\\s*\"([^\"]*)\"")))
        return std::nullopt;
    return match[1].str();
}

// The JSON object of one update in a reply, found by its id.
std::string updateIn(const std::string& json, const std::string& id) {
    // The match needs the id written without spaces. The text returned runs from the id to the
    // next closing brace, so it holds just the members written after the id and before any nested
    // object's end. An unknown id gives an empty text, in which jsonText() then finds nothing.
    const auto at = json.find("\"id\":\"" + id + "\"");
    if (at == std::string::npos) return "";
    const auto end = json.find('}', at);
    return json.substr(at, end - at);
}

// Holds one run of daemons, agent, events socket and page session. Requests go out by HTTP through
// call(), while their outcome mostly arrives later on the socket, so a test asks, then waits for
// an event. All of it runs on the test's own thread: events are read just when a helper is called.
class PackageKitService : public ::testing::Test {
  protected:
    // steering: the test backend's key file (it reads the file as each job starts).
    void start(const std::string& backend = "dummy", std::optional<testsupport::UserIds> user = std::nullopt,
               const std::string& steering = "") {
        // The daemons come first because their constructor sets the bus address that the agent
        // inherits when it starts. An ASSERT in here leaves this function but not the test, which
        // is why the tests wrap start() in ASSERT_NO_FATAL_FAILURE.
        daemons = std::make_unique<pktest::PackageKitDaemons>(backend);
        ASSERT_EQ(daemons->problem(), "");
        // Written before the agent exists, so the first job that PackageKit runs already finds its
        // steering.
        daemons->steer(steering);
        testsupport::PluginAgent::Options options;
        options.updateService = "packagekit";
        options.runAs = user;
        agent = std::make_unique<testsupport::PluginAgent>(SOURCE_HTML_DOCS, options);
        ASSERT_NE(agent->port(), 0) << agent->output();
        // The socket is open before init and before any operation, so no event of a test's own
        // calls can be missed.
        openEvents();
        // The session is still empty in this first request; the id in the reply is what call()
        // puts into each later one.
        const std::string reply = call("init", "domId=pk");
        session = jsonText(reply, "uisessionid").value_or("");
        ASSERT_FALSE(session.empty()) << reply;
    }

    // Also runs when start() gave up half way, so the pointers may be null. The agent is stopped
    // before the daemons, so it does not see its bus vanish while it shuts down.
    void TearDown() override {
        events.reset();
        // The output is printed before the resets below, since the agent and the daemons objects
        // hold it.
        if (HasFailure() && agent) {
            std::cerr << agent->output() << (daemons ? daemons->logs() : "") << "events:\n";
            // Each event is cut to 400 characters, enough to tell which one it is without flooding
            // the log.
            for (const auto& event : seen) std::cerr << event.substr(0, 400) << "\n";
        }
        agent.reset();
        daemons.reset();
    }

    void openEvents() {
        events = std::make_unique<Client>(agent->port());
        ASSERT_TRUE(events->send(testsupport::upgradeRequest(
            kService + "allEvents.ws", "http://127.0.0.1:" + std::to_string(agent->port()))));
        // rfind with position 0 tests the beginning alone: status 101 means that the connection
        // has switched to the web socket protocol and frames may follow.
        ASSERT_EQ(events->readHead().rfind("HTTP/1.1 101", 0), 0u);
    }

    // Sends one operation with the session in front of its own parameters and returns the body.
    // Status 0 stands for no reply within 20 seconds; other HTTP statuses are not looked at here,
    // as the service's own result is the "statuscode" in the body, read by code().
    std::string call(const std::string& operation, const std::string& parameters = "") {
        std::string body = "uiSessionId=" + session;
        if (!parameters.empty()) body += "&" + parameters;
        const auto reply = testsupport::httpPost(agent->port(), kService + operation + ".svc", body, 20s);
        EXPECT_NE(reply.status, 0) << operation << ": no reply";
        return reply.body;
    }
    // The id must be encoded: its semicolons are not plain form characters.
    std::string callOn(const std::string& operation, const std::string& id) {
        return call(operation, "updateId=" + encode(id));
    }
    // A reply without a status code gives "?", which equals no expected code, so the comparison
    // fails and shows it.
    static std::string code(const std::string& reply) { return jsonText(reply, "statuscode").value_or("?"); }

    // Reads events until one contains every text of want; every event read on the way is kept in seen.
    std::optional<std::string> waitForEvent(const std::vector<std::string>& want,
                                            std::chrono::seconds limit = 40s) {
        // Goes on from where the last read stopped. Events already in seen are not searched again,
        // so waiting for one that has gone by runs to the limit; look for those with seenWith().
        // The texts may stand in any order but must all be in the same event.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            // Reads in slices of one second so that the deadline is looked at even when nothing
            // arrives; a wait can therefore overrun its limit by up to a slice.
            const auto frame = events->readFrame(1000ms);
            if (!frame) continue;
            // Stored before it is compared, so the matching event is in seen too and a mark taken
            // after the wait lies behind it.
            seen.push_back(frame->payload);
            bool all = true;
            for (const auto& text : want) all = all && frame->payload.find(text) != std::string::npos;
            if (all) return frame->payload;
        }
        return std::nullopt;
    }
    // The events seen (from the index-th on) that contain text.
    std::vector<std::string> seenWith(const std::string& text, size_t from = 0) const {
        // A test takes seen.size() as a mark and passes it as from, to look just at what was read
        // after that moment. A mark equal to the size gives an empty list.
        std::vector<std::string> found;
        for (size_t i = from; i < seen.size(); ++i) {
            if (seen[i].find(text) != std::string::npos) found.push_back(seen[i]);
        }
        return found;
    }
    // Reads every event that arrives within the time given into seen.
    void readEventsFor(std::chrono::milliseconds span) {
        // Waits out the whole span even when nothing comes, because its use is to show that
        // certain events stay away.
        const auto deadline = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto frame = events->readFrame(100ms);
            if (frame) seen.push_back(frame->payload);
        }
    }
    static int percentOf(const std::string& event) {
        // An event without a percent counts as -1, below any real percentage.
        return std::stoi(jsonText(event, "percent").value_or("-1"));
    }

    // Status 0 says just that the check has begun; its result comes with CheckFinished. Tests run
    // this before they act on an update, so that the service has the backend's list.
    void checkToTheEnd() {
        ASSERT_EQ(code(call("checkForUpdates")), "0");
        ASSERT_TRUE(waitForEvent({"CheckFinished", "\"result\":\"completed\""}));
    }

    // Members are destroyed in reverse order, so even without TearDown the socket would go first
    // and the daemons last.
    std::unique_ptr<pktest::PackageKitDaemons> daemons;
    std::unique_ptr<testsupport::PluginAgent> agent;
    std::unique_ptr<Client> events;
    // Empty until init has answered.
    std::string session;
    // Events are appended and none is removed, so an index taken as a mark stays valid for the
    // whole test.
    std::vector<std::string> seen;
};

// checkForUpdates: RefreshCache, GetUpdates, GetUpdateDetail, GetDetails; progress from Percentage.
TEST_F(PackageKitService, CheckListsTheBackendsUpdatesWithSizesAndSeverities) {
    ASSERT_NO_FATAL_FAILURE(start());
    checkToTheEnd();
    const auto progress = seenWith("CheckProgress");
    // With fewer events the loop below would have next to nothing to compare.
    ASSERT_GE(progress.size(), 3u);
    // Starting at -1 lets a first event of 0 percent pass. The comparison is strict: a check that
    // reports the same percentage twice fails here, while the download tests allow repeats.
    int last = -1;
    for (const auto& event : progress) {
        const int percent = std::stoi(jsonText(event, "percent").value_or("-1"));
        EXPECT_GT(percent, last) << event;
        last = percent;
    }
    const std::string status = call("getStatusContent");
    EXPECT_EQ(jsonText(status, "availablecount"), "3") << status;
    struct Row {
        std::string id, severity, installed;
    };
    // One row for each kind of update: a normal one maps to optional, a bug fix to important, a
    // security fix to critical. The installed version belongs to the package being replaced and so
    // differs from the version in the id.
    for (const Row& row :
         {Row{kPowertop, "optional", "1.7-1.fc8"}, Row{kKernel, "important", "2.6.22-0.104.rc3.git6.fc8"},
          Row{kGtkhtml, "critical", "2.18.1-22.fc8"}}) {
        const std::string update = updateIn(status, row.id);
        ASSERT_FALSE(update.empty()) << row.id << " missing in " << status;
        EXPECT_EQ(jsonText(update, "severity"), row.severity) << update;
        EXPECT_EQ(jsonText(update, "installedversion"), row.installed) << update;
        // The default "0" makes a missing size fail in the same way as a size of zero.
        EXPECT_NE(jsonText(update, "size").value_or("0"), "0") << update;
        EXPECT_FALSE(jsonText(update, "description").value_or("").empty()) << update;
    }
    // The restart need is read inside each update's own object; searched in the whole status, the
    // first update's value would answer for both.
    EXPECT_EQ(jsonText(updateIn(status, kKernel), "requiresrestart"), "true");
    EXPECT_EQ(jsonText(updateIn(status, kPowertop), "requiresrestart"), "false");
}

// cancelCheckForUpdates: the running transaction's Cancel.
TEST_F(PackageKitService, CancelledCheckEndsCancelled) {
    ASSERT_NO_FATAL_FAILURE(start());
    // The cancel follows at once, while the refresh is still running; the reply gives the result
    // and the event confirms it.
    ASSERT_EQ(code(call("checkForUpdates")), "0");
    const std::string reply = call("cancelCheckForUpdates");
    EXPECT_EQ(jsonText(reply, "result"), "cancelled") << reply;
    EXPECT_TRUE(waitForEvent({"CheckFinished", "\"result\":\"cancelled\""}));
    // A cancelled transaction must leave nothing behind that blocks the next one. The wait below
    // asks for "completed", so the event of the cancelled check cannot satisfy it.
    EXPECT_EQ(code(call("checkForUpdates")), "0") << "a new check after the cancelled one";
    EXPECT_TRUE(waitForEvent({"CheckFinished", "\"result\":\"completed\""}));
}

// startDownload: DownloadPackages(true, [id]); DownloadProgress follows the transaction's Percentage,
// rising, and the update ends downloaded.
TEST_F(PackageKitService, DownloadReportsProgressAndEndsDownloaded) {
    // Two seconds make 20 ticks of 100 ms in the backend, so the percentage climbs by 5 a tick and
    // stops at 99 until the job completes.
    ASSERT_NO_FATAL_FAILURE(start(kTestBackend, std::nullopt, "[download-packages]\nseconds=2\n"));
    checkToTheEnd();
    const std::string reply = callOn("startDownload", kTools);
    ASSERT_EQ(code(reply), "0") << reply;
    EXPECT_EQ(jsonText(reply, "state"), "downloading");
    // Waiting for the end also collects the progress events on the way, which the checks below
    // take from seen.
    ASSERT_TRUE(waitForEvent({"ItemStateChanged", "\"state\":\"downloaded\""}));
    const auto progress = seenWith("DownloadProgress");
    // The backend ticks 20 times; asking for 5 leaves room for ticks that do not become events of
    // their own.
    ASSERT_GE(progress.size(), 5u);
    int last = -1;
    for (const auto& event : progress) {
        EXPECT_EQ(jsonText(event, "updateitemid"), kTools) << event;
        EXPECT_EQ(jsonText(event, "state"), "downloading") << event;
        // Equal neighbours are allowed, a step back is not.
        EXPECT_GE(percentOf(event), last) << event;
        last = percentOf(event);
        // The bytes are worked out from the percentage and the 48 MB size: 35 percent gives
        // 16800000. The LL matters, since 48000000 times 99 does not fit in 32 bits.
        EXPECT_EQ(jsonText(event, "bytesdone"), std::to_string(48000000LL * last / 100)) << event;
    }
    // Shows that progress was followed well into the download and did not stop after the first few
    // ticks.
    EXPECT_GT(last, 50);
    const std::string downloads = call("getDownloadContent");
    EXPECT_EQ(jsonText(updateIn(downloads, kTools), "state"), "downloaded") << downloads;
}

// pauseDownload cancels the transaction and keeps the update paused; resumeDownload downloads again and
// goes on from what was fetched; cancelDownload cancels and the update is available again. No progress
// is reported after a pause or a cancel.
TEST_F(PackageKitService, DownloadUnderWayIsPausedResumedAndCancelled) {
    // Thirty seconds make 300 ticks, one percent for every three of them, so the download cannot
    // finish by itself while the test pauses and cancels it.
    ASSERT_NO_FATAL_FAILURE(start(kTestBackend, std::nullopt, "[download-packages]\nseconds=30\n"));
    checkToTheEnd();
    ASSERT_EQ(code(callOn("startDownload", kTools)), "0");
    // The closing quote belongs to the text, so 30 does not match 3. The backend reaches 3 percent
    // at its ninth tick, 100 * 9 / 300, after about 0.9 seconds.
    const auto running = waitForEvent({"DownloadProgress", kTools, "\"percent\":\"3\""});
    ASSERT_TRUE(running);

    const std::string paused = callOn("pauseDownload", kTools);
    ASSERT_EQ(code(paused), "0") << paused;
    EXPECT_EQ(jsonText(paused, "state"), "paused") << paused;
    // Can be more than 3, as the download runs on between the event and the pause.
    const int pausedAt = std::stoi(jsonText(paused, "percent").value_or("-1"));
    EXPECT_GE(pausedAt, 3) << paused;
    ASSERT_TRUE(waitForEvent({"ItemStateChanged", "\"state\":\"paused\""}, 5s));
    // Taken after the paused event, so progress that was sent before the pause and read on the way
    // does not count. A download still running would move about five percent in the 1.5 seconds
    // that follow.
    size_t mark = seen.size();
    readEventsFor(1500ms);
    // The message is built just when the check fails, so front() is not called on an empty list.
    EXPECT_TRUE(seenWith("DownloadProgress", mark).empty()) << seenWith("DownloadProgress", mark).front();
    EXPECT_EQ(jsonText(updateIn(call("getDownloadContent"), kTools), "state"), "paused");
    EXPECT_EQ(code(callOn("pauseDownload", kTools)), "4") << "a paused download cannot be paused";

    const std::string resumed = callOn("resumeDownload", kTools);
    ASSERT_EQ(code(resumed), "0") << resumed;
    EXPECT_EQ(jsonText(resumed, "state"), "downloading") << resumed;
    // Both values come from replies, so this compares what the service remembers, before the new
    // transaction has reported anything.
    EXPECT_EQ(jsonText(resumed, "bytesdone"), jsonText(paused, "bytesdone"))
        << "a resume starts where it paused";
    mark = seen.size();
    // Two waits in a row ensure that the loop below has at least two events to look at.
    ASSERT_TRUE(waitForEvent({"DownloadProgress", kTools}, 10s));
    ASSERT_TRUE(waitForEvent({"DownloadProgress", kTools}, 10s));
    // The backend goes on from what it fetched: from 3 percent, its fourth tick gives 3 + 97 * 4 /
    // 300 = 4. A restart from nothing would show up as a percentage below pausedAt.
    for (const auto& event : seenWith("DownloadProgress", mark))
        EXPECT_GE(percentOf(event), pausedAt) << "the resumed download went back to the start: " << event;

    const std::string cancelled = callOn("cancelDownload", kTools);
    ASSERT_EQ(code(cancelled), "0") << cancelled;
    EXPECT_EQ(jsonText(cancelled, "state"), "available") << cancelled;
    // The service's count goes back to zero, although the backend keeps what it fetched for a
    // later try.
    EXPECT_EQ(jsonText(cancelled, "bytesdone"), "0") << cancelled;
    EXPECT_EQ(jsonText(cancelled, "notice"), "Download cancelled") << cancelled;
    mark = seen.size();
    readEventsFor(1500ms);
    EXPECT_TRUE(seenWith("DownloadProgress", mark).empty());
    EXPECT_EQ(jsonText(callOn("getItemStatus", kTools), "state"), "available");
    EXPECT_EQ(jsonText(call("getUIState"), "activedownloads"), "0");
}

// A licence PackageKit asks for (EulaRequired) is what getEulaStatus shows; declined, the update stays
// as it was and nothing is installed; accepted, AcceptEula is called and the install runs again.
TEST_F(PackageKitService, LicenceIsShownAndDeclinedOrAccepted) {
    ASSERT_NO_FATAL_FAILURE(start(kTestBackend));
    checkToTheEnd();
    EXPECT_EQ(jsonText(call("getEulaStatus"), "accepted"), "true") << "no licence pending counts as accepted";

    // Status 0 just accepts the request. That a licence is needed turns up when PackageKit runs
    // the update, and so arrives as an event with status 5.
    ASSERT_EQ(code(callOn("downloadAndInstall", kStudio)), "0");
    const auto asked = waitForEvent({"ItemStateChanged", kStudio, "\"statuscode\":\"5\""});
    ASSERT_TRUE(asked);
    EXPECT_EQ(jsonText(*asked, "state"), "available") << *asked;
    // seenWith() searches what has been read so far, so this event must come no later than the one
    // waited for above.
    EXPECT_FALSE(seenWith("\"eulaaccepted\":\"false\"").empty()) << "the page is told a licence waits";
    const std::string licence = call("getEulaStatus");
    EXPECT_EQ(jsonText(licence, "accepted"), "false") << licence;
    // The version shown is the licence id that the backend passed to PackageKit.
    EXPECT_EQ(jsonText(licence, "version"), "orvik-studio-eula-5") << licence;
    const std::string text = jsonText(licence, "text").value_or("");
    EXPECT_NE(text.find("Orvik Software"), std::string::npos) << licence;
    EXPECT_NE(text.find("Orvik Studio may be used on one computer per licence."), std::string::npos)
        << licence;
    // This update asks for no licence of its own; the pending one of the other update blocks it.
    EXPECT_EQ(code(callOn("startDownload", kTools)), "5") << "nothing else starts while a licence is pending";

    ASSERT_EQ(code(call("setEulaStatus", "accepted=false")), "0");
    const std::string declined = callOn("getItemStatus", kStudio);
    EXPECT_EQ(jsonText(declined, "state"), "available") << declined;
    // Still the version of the installed package in the backend's table, so nothing was replaced.
    EXPECT_EQ(jsonText(declined, "installedversion"), "4.2.0-3") << declined;
    EXPECT_NE(jsonText(declined, "notice").value_or("").find("Licence declined"), std::string::npos)
        << declined;
    const std::string after = call("getEulaStatus");
    // The reply writes an absent value as an empty object. jsonText() reads strings alone, so the
    // raw text is searched instead.
    EXPECT_NE(after.find("\"version\":{}"), std::string::npos)
        << "the declined licence is still pending: " << after;
    const std::string history = call("getActionHistory", "from=0&count=20&filter=install");
    EXPECT_EQ(history.find(kStudio), std::string::npos) << history;

    // Asked for again, the licence is still required: a decline accepted nothing on PackageKit.
    const size_t mark = seen.size();
    ASSERT_EQ(code(callOn("downloadAndInstall", kStudio)), "0");
    // The event of the first request was read earlier and cannot end this wait; a second demand
    // for the licence has to arrive.
    ASSERT_TRUE(waitForEvent({"ItemStateChanged", kStudio, "\"statuscode\":\"5\""}));
    EXPECT_TRUE(seenWith("\"state\":\"installed\"", mark).empty());
    // No second downloadAndInstall follows: accepting is enough for the service to run the waiting
    // install again.
    ASSERT_EQ(code(call("setEulaStatus", "accepted=true")), "0");
    ASSERT_TRUE(waitForEvent({"ItemStateChanged", kStudio, "\"state\":\"installed\""}, 30s));
    EXPECT_EQ(jsonText(callOn("getItemStatus", kStudio), "installedversion"), "5.0.0-1");
    EXPECT_EQ(jsonText(call("getEulaStatus"), "accepted"), "true");
    // Looks from the mark on, so just what was announced during the second request counts.
    EXPECT_FALSE(seenWith("\"eulaaccepted\":\"true\"", mark).empty());
    const std::string installed = call("getActionHistory", "from=0&count=20&filter=install");
    EXPECT_NE(installed.find(kStudio), std::string::npos) << installed;
}

// A backend that fails: the error reaches the page as status 11 with PackageKit's words (the backend's
// own), and the update goes back to the state it had, with the words as its notice.
TEST_F(PackageKitService, FailingBackendsErrorReachesThePageWithItsWords) {
    // Half a second is 5 ticks. The kernel is downloaded first because the install row needs an
    // update whose earlier state is "downloaded".
    ASSERT_NO_FATAL_FAILURE(start(kTestBackend, std::nullopt, "[download-packages]\nseconds=0.5\n"));
    checkToTheEnd();
    ASSERT_EQ(code(callOn("startDownload", kOrvikKernel)), "0");
    ASSERT_TRUE(waitForEvent({"ItemStateChanged", kOrvikKernel, "\"state\":\"downloaded\""}));
    struct Case {
        // role and error are PackageKit's own names for its enum values, which the backend turns
        // back into numbers; words is free text.
        std::string role, error, words;
        std::string operation, id;  // none: a check
        std::string stateBack;
    };
    // The rows run in order against one agent and one packagekitd. The failed check in the first
    // row must leave the known updates in place, or the later rows would have nothing to act on.
    const Case cases[] = {
        {"refresh-cache", "no-network", "The mirror cannot be reached", "checkForUpdates", "", ""},
        {"download-packages", "package-download-failed", "orvik-tools: 404 from the mirror", "startDownload",
         kTools, "available"},
        {"update-packages", "package-corrupt", "orvik-kernel: checksum mismatch", "install", kOrvikKernel,
         "downloaded"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.role);
        // The key file is written in full for each row, download time included. The daemon needs
        // no restart, because the backend reads the file as each job starts.
        daemons->steer("[download-packages]\nseconds=0.5\n[fail]\nrole=" + row.role + "\nerror=" + row.error +
                       "\nwords=" + row.words + "\n");
        const std::string reply = row.id.empty() ? call(row.operation) : callOn(row.operation, row.id);
        // The request itself succeeds in each row; the failure comes from the transaction
        // afterwards, as an event.
        ASSERT_EQ(code(reply), "0") << reply;
        // A check is awaited without naming its result, so a wrong one shows in the comparisons
        // and not as a timeout. For an update, asking for "statuscode" passes over state changes
        // that carry none.
        const auto failed = row.id.empty() ? waitForEvent({"CheckFinished"})
                                           : waitForEvent({"ItemStateChanged", row.id, "statuscode"});
        ASSERT_TRUE(failed);
        EXPECT_EQ(jsonText(*failed, "statuscode"), "11") << *failed;
        // Searched for and not compared whole, since the service may put words of its own around
        // the backend's.
        EXPECT_NE(jsonText(*failed, "statusmessage").value_or("").find(row.words), std::string::npos)
            << *failed;
        if (row.id.empty()) {
            EXPECT_EQ(jsonText(*failed, "result"), "failed") << *failed;
            EXPECT_EQ(jsonText(call("getStatusContent"), "lastcheckresult"), "failed");
            // A check has no update whose state could be asked for.
            continue;
        }
        EXPECT_EQ(jsonText(*failed, "state"), row.stateBack) << *failed;
        // Asked for again, because the state and notice must be kept by the service and not just
        // be sent in the event.
        const std::string item = callOn("getItemStatus", row.id);
        EXPECT_EQ(jsonText(item, "state"), row.stateBack) << item;
        EXPECT_NE(jsonText(item, "notice").value_or("").find(row.words), std::string::npos) << item;
    }
}

// install / downloadAndInstall: UpdatePackages(only-trusted, [id]); the install is in the history
// (GetOldTransactions).
TEST_F(PackageKitService, InstallCompletesAndIsInTheHistory) {
    ASSERT_NO_FATAL_FAILURE(start());
    checkToTheEnd();
    const std::string reply = callOn("downloadAndInstall", kPowertop);
    ASSERT_EQ(code(reply), "0") << reply;
    EXPECT_EQ(jsonText(reply, "state"), "installing");
    ASSERT_TRUE(waitForEvent({"ItemStateChanged", "\"state\":\"installed\""}, 60s));
    // These were read while waiting for the installed state, so they came before it.
    EXPECT_FALSE(seenWith("InstallProgress").empty());
    const std::string item = callOn("getItemStatus", kPowertop);
    EXPECT_EQ(jsonText(item, "installedversion"), "1.8-1.fc8") << item;
    const std::string history = call("getActionHistory", "from=0&count=20&filter=install&sort=newest");
    ASSERT_EQ(code(history), "0") << history;
    EXPECT_NE(history.find(kPowertop), std::string::npos) << history;
    // jsonText() takes the first match, which is the newest entry in this sort order.
    EXPECT_EQ(jsonText(history, "type"), "install") << history;
    EXPECT_EQ(jsonText(history, "result"), "succeeded") << history;
}

// rollback: refused, and functionEnable says why.
TEST_F(PackageKitService, RollbackIsRefusedAndFunctionEnableSaysWhy) {
    ASSERT_NO_FATAL_FAILURE(start());
    checkToTheEnd();
    const std::string refused = callOn("rollback", kPowertop);
    EXPECT_EQ(code(refused), "9") << refused;
    // The refusal and functionEnable must give the same words, so the page can show the reason
    // before anyone tries.
    EXPECT_EQ(jsonText(refused, "statusmessage"), "PackageKit cannot roll an update back");
    const std::string functions = call("functionEnable", "target=rollback");
    EXPECT_EQ(jsonText(functions, "enabled"), "false") << functions;
    EXPECT_EQ(jsonText(functions, "reason"), "PackageKit cannot roll an update back") << functions;
}

// Hide, unhide and the settings are the agent's, kept in its state folder: an agent killed and started
// again on the same folders still has them. downloadSpeedKBps means nothing to PackageKit.
TEST_F(PackageKitService, HiddenUpdatesAndSettingsOutliveTheAgent) {
    // Does not use start(): the agent has to run twice on the same folders. The daemons still go
    // into the fixture's member, so TearDown stops them.
    daemons = std::make_unique<pktest::PackageKitDaemons>();
    ASSERT_EQ(daemons->problem(), "");
    // Declared before both agents, so the folders are removed after the agents are gone.
    testsupport::TemporaryFolder folders("pserver-packagekit-agent");
    // Each call starts a new agent process with the same config, state and run folders; what the
    // second one knows of the first can come just from there.
    auto run = [&] {
        return std::make_unique<testsupport::AgentProcess>(
            testsupport::agentProgram(),
            std::vector<std::string>{"--config-dir", (folders.path() / "config").string(), "--log-dir",
                                     (folders.path() / "state").string(), "--runtime-dir",
                                     (folders.path() / "run").string(), "--plugin",
                                     testsupport::pluginModule(), "--set",
                                     std::string("PServer/DocumentRoot=") + SOURCE_HTML_DOCS + "/",
                                     "--update-service", "packagekit"});
    };
    auto first = run();
    int port = first->waitForServingPort();
    ASSERT_NE(port, 0);
    // Takes port by reference, so the same helper talks to the second agent once port is set
    // again. call() cannot serve here, as it uses the fixture's agent and session.
    auto post = [&](const std::string& operation, const std::string& body) {
        return testsupport::httpPost(port, kService + operation + ".svc", body, 20s).body;
    };
    std::string id = jsonText(post("init", "domId=a"), "uisessionid").value_or("");
    ASSERT_EQ(code(post("checkForUpdates", "uiSessionId=" + id)), "0");
    // No events socket is open in this test, so the end of the check is polled: 200 rounds of 100
    // ms, at least 20 seconds. When the time runs out the loop just ends, and the checks that
    // follow tell whether the list was there.
    for (int poll = 0;
         poll < 200 && jsonText(post("getUIState", "uiSessionId=" + id), "servicestate") != "idle"; ++poll)
        std::this_thread::sleep_for(100ms);
    ASSERT_EQ(code(post("hideUpdate", "uiSessionId=" + id + "&updateId=" + encode(kKernel))), "0");
    ASSERT_EQ(code(post("setUpdateSetting", "uiSessionId=" + id + "&key=installMode&value=automatic")), "0");
    EXPECT_EQ(code(post("getUpdateSetting", "uiSessionId=" + id + "&key=downloadSpeedKBps")), "7");
    // SIGKILL cannot be caught, so the agent has no chance to save at its exit: the setting and
    // the hidden update must already be on disk.
    first->signal(SIGKILL);
    // The second agent uses the same folders, so the first must be gone before it starts.
    first->waitForExit();

    auto second = run();
    port = second->waitForServingPort();
    ASSERT_NE(port, 0);
    // The new process gets a session of its own.
    id = jsonText(post("init", "domId=b"), "uisessionid").value_or("");
    EXPECT_EQ(jsonText(post("getUpdateSetting", "uiSessionId=" + id + "&key=installMode"), "value"),
              "automatic");
    // The update list comes from PackageKit, so it is fetched anew, and the stored hidden mark has
    // to be applied to the fresh list.
    ASSERT_EQ(code(post("checkForUpdates", "uiSessionId=" + id)), "0");
    for (int poll = 0;
         poll < 200 && jsonText(post("getUIState", "uiSessionId=" + id), "servicestate") != "idle"; ++poll)
        std::this_thread::sleep_for(100ms);
    const std::string status = post("getStatusContent", "uiSessionId=" + id);
    EXPECT_EQ(jsonText(status, "hiddencount"), "1") << status;
    EXPECT_EQ(jsonText(updateIn(status, kKernel), "hidden"), "true") << status;
    // The second agent hid nothing, so this entry must come from the first one's stored history.
    const std::string history = post("getActionHistory", "uiSessionId=" + id + "&filter=hide");
    EXPECT_NE(history.find(kKernel), std::string::npos) << history;
}

// packagekitd gone in the middle of an install: a notice ends it, calls get a clear error while it is
// away, and a check works once it is back.
TEST_F(PackageKitService, PackageKitStoppedAndBack) {
    ASSERT_NO_FATAL_FAILURE(start());
    checkToTheEnd();
    ASSERT_EQ(code(callOn("downloadAndInstall", kKernel)), "0");
    // Waits until the install is really under way, so that the stop falls in the middle of it.
    ASSERT_TRUE(waitForEvent({"InstallProgress"}));
    daemons->stopPackageKit();
    const auto ended = waitForEvent({"ItemStateChanged", "PackageKit stopped"}, 15s);
    ASSERT_TRUE(ended);
    // The kernel had not been downloaded before, so the state to go back to is available.
    EXPECT_EQ(jsonText(*ended, "state"), "available") << *ended;
    const std::string away = call("checkForUpdates");
    EXPECT_EQ(code(away), "10") << away;
    ASSERT_TRUE(daemons->startPackageKit());
    // The same agent process must find the returned daemon by itself; it is not started again.
    checkToTheEnd();
}

// packagekitd stopped in the middle of a download: a notice ends the download's progress and the update
// is available again; calls get status 10 while it is away, and a check works once it is back.
TEST_F(PackageKitService, PackageKitStoppedInTheMiddleOfADownload) {
    ASSERT_NO_FATAL_FAILURE(start(kTestBackend, std::nullopt, "[download-packages]\nseconds=30\n"));
    checkToTheEnd();
    ASSERT_EQ(code(callOn("startDownload", kTools)), "0");
    // Two percent is reached at the sixth of 300 ticks, after about 0.6 seconds, so most of the
    // download is still ahead.
    ASSERT_TRUE(waitForEvent({"DownloadProgress", kTools, "\"percent\":\"2\""}));
    daemons->stopPackageKit();
    const auto ended = waitForEvent({"ItemStateChanged", kTools, "PackageKit stopped"}, 15s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(jsonText(*ended, "state"), "available") << *ended;
    EXPECT_EQ(jsonText(*ended, "statuscode"), "10") << *ended;
    // Taken after the closing event, so progress sent before the stop does not count.
    const size_t mark = seen.size();
    readEventsFor(1500ms);
    EXPECT_TRUE(seenWith("DownloadProgress", mark).empty());
    const std::string item = callOn("getItemStatus", kTools);
    EXPECT_EQ(jsonText(item, "state"), "available") << item;
    // Nothing is kept for a resume here, in contrast to a pause.
    EXPECT_EQ(jsonText(item, "bytesdone"), "0") << item;
    EXPECT_NE(jsonText(item, "notice").value_or("").find("PackageKit stopped"), std::string::npos) << item;
    EXPECT_EQ(jsonText(call("getUIState"), "activedownloads"), "0");
    EXPECT_EQ(code(call("checkForUpdates")), "10");
    ASSERT_TRUE(daemons->startPackageKit());
    checkToTheEnd();
    // The backend's tables start empty in the new process and nothing was installed, so all three
    // updates are listed.
    EXPECT_EQ(jsonText(call("getStatusContent"), "availablecount"), "3");
}

// A client that is not root and has no polkit agent: PackageKit's polkit check refuses the install and
// the page is told so, with the update as it was.
TEST_F(PackageKitService, InstallByAnotherUserIsRefusedAuthorisation) {
    // The agent runs as another user; the daemons are still started by this process.
    ASSERT_NO_FATAL_FAILURE(start("dummy", testsupport::nobody()));
    checkToTheEnd();
    // The request is accepted; the refusal comes later, once polkit has decided.
    ASSERT_EQ(code(callOn("downloadAndInstall", kPowertop)), "0");
    const auto refused = waitForEvent({"ItemStateChanged", "\"statuscode\":\"12\""});
    ASSERT_TRUE(refused);
    EXPECT_EQ(jsonText(*refused, "state"), "available") << *refused;
    EXPECT_NE(jsonText(*refused, "statusmessage").value_or("").find("Install failed"), std::string::npos)
        << *refused;  // Before polkit answered, the page was told that PackageKit waits for authorisation.
    EXPECT_FALSE(seenWith("Waiting for authorisation").empty());
}

// --update-service auto: PackageKit when it answers on the system bus (DBUS_SYSTEM_BUS_ADDRESS), else
// the sample service; one line of agent.log says which and why.
TEST(UpdateServiceChoice, AutoTakesPackageKitWhenItAnswersElseTheSampleService) {
    // Uses no fixture, because the agent must start twice with different bus addresses while one
    // set of daemons runs.
    pktest::PackageKitDaemons daemons;
    ASSERT_EQ(daemons.problem(), "");
    // Kept aside because the loop overwrites the environment variable; it is put back after the
    // last row.
    const std::string privateBus = daemons.busAddress();
    struct Case {
        std::string bus;
        std::string line;
    };
    for (const Case& row :
         {Case{privateBus,
               "update service: PackageKit, because PackageKit answers on the system bus at " + privateBus},
          Case{"unix:path=/nonexistent/bus",
               "update service: the sample service, because the system bus at unix:path=/nonexistent/bus "
               "cannot be reached"}}) {
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", row.bus.c_str(), 1);
        testsupport::PluginAgent::Options options;
        options.updateService = "auto";
        // Built after the variable is set, since a process gets its environment at its start. It
        // goes out of scope at the end of each row, so one agent is gone before the next starts.
        testsupport::PluginAgent agent(SOURCE_HTML_DOCS, options);
        ASSERT_NE(agent.port(), 0) << agent.output();
        const std::string log = testsupport::readFile(agent.logDirectory() / "agent.log");
        EXPECT_NE(log.find(row.line), std::string::npos) << log;
        const auto init = testsupport::httpPost(agent.port(), kService + "init.svc", "domId=x", 20s);
        // The closing quote after the plain name keeps the sample service's text from matching the
        // PackageKit one.
        EXPECT_NE(init.body.find(row.bus == privateBus ? "\"servicename\":\"Orvik Updater (PackageKit)\""
                                                       : "\"servicename\":\"Orvik Updater\""),
                  std::string::npos)
            << init.body;
    }
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", privateBus.c_str(), 1);
}

}  // namespace
