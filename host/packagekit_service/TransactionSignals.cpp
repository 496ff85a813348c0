// PackageKit's signals on the service's transactions, read with sd-bus and turned into the service's
// state and events: packages and their details during a check, progress, a licence asked for, errors
// with PackageKit's own words, the end of each transaction, and packagekitd leaving the bus. Called by
// sd_bus_process under the service's mutex.
#include <cstring>
#include <ctime>
#include <iterator>

#include "PackageKitService.h"
#include "ServiceDocuments.h"
#include "ServiceError.h"

namespace packagekit_service {

namespace {

using update_service::addNumber;
using update_service::addText;

// Splits a PackageKit id, "name;version;arch;data", at its semicolons. The result has exactly four
// parts whatever the input, so callers may index [0] and [1] unchecked: "bash;5.2;amd64;main"
// gives those four, "bash" gives "bash" and three empty strings, and an empty id gives four empty
// strings.
std::vector<std::string> splitId(const std::string& packageId) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t end; (end = packageId.find(';', start)) != std::string::npos; start = end + 1)
        parts.push_back(packageId.substr(start, end - start));
    // The text after the last semicolon has no separator behind it, so the loop leaves it over and
    // it is added here.
    parts.push_back(packageId.substr(start));
    // Pads a short id with empty strings and drops parts beyond the fourth; the fixed indexes used
    // by the callers depend on it.
    parts.resize(4);
    return parts;
}

// Only the low 16 bits choose the severity: 0x00070008 is matched as 8. Without the mask, a value
// with anything in its upper half would fall through to "optional".
std::string severityOf(uint32_t info) {
    switch (info & 0xFFFF) {  // PackageKit may carry the update's severity above the info
        case pk::kInfoSecurity:
            return "critical";
        case pk::kInfoBugfix:
            return "important";
        case pk::kInfoEnhancement:
            return "recommended";
        default:
            return "optional";
    }
}

// Takes the next string and moves the message's read position past it, so calls must follow the
// order of the signal's arguments. A failed read gives an empty string, which callers cannot tell
// from one that was sent empty. The text is copied, since sd-bus's pointer lives only as long as
// the message.
std::string readString(sd_bus_message* message) {
    const char* text = nullptr;
    return sd_bus_message_read(message, "s", &text) >= 0 && text != nullptr ? text : "";
}

// Takes the next array of strings. Unlike a plain string read, sd_bus_message_read_strv allocates
// the list and each string in it for the caller, so both are freed here once the texts are copied.
// A failed read or an empty array gives an empty vector.
std::vector<std::string> readStrings(sd_bus_message* message) {
    std::vector<std::string> texts;
    char** list = nullptr;
    if (sd_bus_message_read_strv(message, &list) >= 0 && list != nullptr) {
        for (char** text = list; *text != nullptr; ++text) {
            texts.emplace_back(*text);
            free(*text);
        }
        free(list);
    }
    return texts;
}

// "2027-01-03T13:55:01.123Z" and the like: seconds are enough for the history.
update_service::Clock::time_point parseTimespec(const std::string& text) {
    // Zeroed first because sscanf fills only six fields; the rest, such as the weekday, would
    // otherwise be indeterminate.
    std::tm parts{};
    if (sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
               &parts.tm_hour, &parts.tm_min, &parts.tm_sec) != 6) {
        // A text with fewer than six numbers becomes the clock's epoch, not an error, so a history
        // entry with an odd time is kept.
        return {};
    }
    // std::tm counts years from 1900 and months from 0, so 2027-01 becomes year 127, month 0.
    // timegm then reads the fields as UTC; mktime would shift them by the machine's time zone.
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    return update_service::Clock::from_time_t(timegm(&parts));
}

// The kind of action a PackageKit transaction was in the page's history; empty for the queries the
// history does not show.
const char* actionType(uint32_t role) {
    switch (role) {
        case pk::kRoleDownloadPackages:
            return "download";
        case pk::kRoleUpdatePackages:
        case pk::kRoleInstallPackages:
            return "install";
        case pk::kRoleRemovePackages:
            return "rollback";
        default:
            return "";
    }
}

// PackageKit's name of a transaction's exit, for a failure that came without an error's words.
const char* exitName(uint32_t exit) {
    // Indexed by the exit's number, so the order of the names is part of the meaning: 1 is
    // "success", 3 is "cancelled". The bounds check below turns a number past the end into
    // "unknown".
    static constexpr const char* kNames[] = {"unknown",          "success",
                                             "failed",           "cancelled",
                                             "key-required",     "eula-required",
                                             "killed",           "media-change-required",
                                             "need-untrusted",   "cancelled-priority",
                                             "skip-transaction", "repair-required"};
    return exit < std::size(kNames) ? kNames[exit] : "unknown";
}

// The status a PackageKit error reaches the page with.
int statusOfError(uint32_t code) {
    return code == pk::kErrorNotAuthorized ? update_service::kNotAuthorised : update_service::kBackendFailed;
}

}  // namespace

// Fills in what the package list does not carry. Empty input leaves the installed version and the
// description as they were, while the restart flag and release date are overwritten each time. The
// installed version comes from the first package the update replaces: "bash;5.1;amd64;installed"
// gives 5.1.
void applyUpdateDetail(UpdateItem& item, const std::vector<std::string>& updates, uint32_t restart,
                       const std::string& updateText, const std::string& changelog,
                       const std::string& issued) {
    if (!updates.empty()) item.installedVersion = splitId(updates.front())[1];
    // Only a session or system restart, in its plain or security form, counts; any other value
    // leaves the flag false.
    item.requiresRestart = restart == pk::kRestartSession || restart == pk::kRestartSystem ||
                           restart == pk::kRestartSecuritySession || restart == pk::kRestartSecuritySystem;
    std::string description = updateText;
    // The changelog follows the update text after a blank line, or stands alone when there is no
    // update text.
    if (!changelog.empty()) description += (description.empty() ? "" : "\n\n") + changelog;
    if (!description.empty()) item.description = description;
    // Keeps the date of an ISO time: "2027-01-03T13:55:01" gives "2027-01-03". A shorter or empty
    // text is taken whole, since substr from 0 cannot be out of range.
    item.releaseDate = issued.substr(0, 10);
}

// A plain function, as sd-bus needs for a callback; self is the pointer given when the match was
// registered and must be the service. Returning 0 lets sd-bus go on to other handlers, where a
// positive value would stop the message here.
int PackageKitService::onTransactionSignal(sd_bus_message* message, void* self, sd_bus_error* /*error*/) {
    static_cast<PackageKitService*>(self)->transactionSignal(message);
    return 0;
}

// The signal carries a bus name, its old owner and its new one. An empty new owner means the name
// was given up; otherwise the new unique name is stored in owner_, against which transactionSignal
// compares each sender. After a restart of packagekitd its signals are dropped until owner_ has
// the new name.
int PackageKitService::onNameOwnerChanged(sd_bus_message* message, void* self, sd_bus_error* /*error*/) {
    auto* service = static_cast<PackageKitService*>(self);
    const char *name = nullptr, *before = nullptr, *after = nullptr;
    if (sd_bus_message_read(message, "sss", &name, &before, &after) < 0 || name == nullptr) return 0;
    if (std::strcmp(name, kPackageKitName) != 0) return 0;
    if (after == nullptr || *after == '\0') {
        service->packageKitGone("packagekitd left the system bus");
    } else {
        service->owner_ = after;
        service->busProblem_.clear();
    }
    return 0;
}

// Sorts one signal by object path, sender, interface and member. Facts about packages go to
// found_, errors and history entries to the transaction, and Finished moves the work on. Signals
// on a path the service does not hold are ignored, as are those that come after the transaction
// ended.
void PackageKitService::transactionSignal(sd_bus_message* message) {
    const char* path = sd_bus_message_get_path(message);
    auto found = path != nullptr ? transactions_.find(path) : transactions_.end();
    if (found == transactions_.end()) return;
    // Only PackageKit speaks for its transactions.
    const char* sender = sd_bus_message_get_sender(message);
    // The sender of a bus message is a unique name such as ":1.42", filled in by the bus, so it is
    // compared with owner_ and not with the well-known name. While owner_ is empty nothing is
    // accepted.
    if (sender == nullptr || owner_.empty() || owner_ != sender) return;
    // The reference stays valid when a handler below begins another transaction, because inserting
    // into a std::map does not move its entries. Erasing this entry while it is being handled
    // would break that.
    Transaction& transaction = found->second;
    if (transaction.ended) return;
    // The getters may return null, and building a std::string from null is undefined, hence the
    // fallback to an empty text that matches no member or interface.
    const std::string member =
        sd_bus_message_get_member(message) != nullptr ? sd_bus_message_get_member(message) : "";
    const std::string interface =
        sd_bus_message_get_interface(message) != nullptr ? sd_bus_message_get_interface(message) : "";

    if (interface == "org.freedesktop.DBus.Properties" && member == "PropertiesChanged") {
        // The first argument names the interface whose properties changed; it is read only to
        // bring the read position to the dictionary behind it.
        readString(message);
        if (sd_bus_message_enter_container(message, 'a', "{sv}") < 0) return;
        // Entering gives a positive number for an entry, 0 at the end of the array and a negative
        // one on error, so the loop ends in both last cases. Each entry's value must be read or
        // skipped before the entry can be left.
        while (sd_bus_message_enter_container(message, 'e', "sv") > 0) {
            const std::string name = readString(message);
            uint32_t value = 0;
            if ((name == "Percentage" || name == "Status") &&
                sd_bus_message_enter_container(message, 'v', "u") > 0) {
                sd_bus_message_read(message, "u", &value);
                sd_bus_message_exit_container(message);
                // The "unknown" marker is filtered out here because progress would clamp it and
                // show it as a real percentage.
                if (name == "Percentage" && value != pk::kPercentUnknown) progress(transaction, value);
                if (name == "Status" && value == pk::kStatusWaitingForAuth)
                    waitingForAuthorisation(transaction);
            } else {
                sd_bus_message_skip(message, "v");
            }
            sd_bus_message_exit_container(message);
        }
        return;
    }
    if (interface != kTransactionInterface) return;

    auto takePackage = [&](uint32_t info, const std::string& id, const std::string& summary) {
        // Downloads and installs send Package signals too, for the packages they work on; only the
        // answer to GetUpdates may add to the updates found.
        if (transaction.kind != Transaction::Kind::GetUpdates) return;
        // Creates the entry on the first mention of an id and reuses it on a repeat, so a package
        // listed twice gives one update holding the later values.
        UpdateItem& update = found_[id];
        const auto parts = splitId(id);
        update.id = id;
        // "bash;5.2;amd64;main" with the summary "GNU shell" is titled "bash: GNU shell"; without
        // a summary the title is just "bash".
        update.title = summary.empty() ? parts[0] : parts[0] + ": " + summary;
        update.version = parts[1];
        update.severity = severityOf(info);
    };
    auto takeDetail = [&](sd_bus_message* m) {
        const std::string id = readString(m);
        const auto updates = readStrings(m);
        // Steps over the four string lists that lie between the replaced packages and the restart
        // value. sd-bus reads strictly in order, so the reads below would fail without it.
        for (int skipped = 0; skipped < 4; ++skipped) sd_bus_message_skip(m, "as");
        uint32_t restart = 0, updateState = 0;
        sd_bus_message_read(m, "u", &restart);
        const std::string text = readString(m);
        const std::string changelog = readString(m);
        sd_bus_message_read(m, "u", &updateState);
        const std::string issued = readString(m);
        auto update = found_.find(id);
        if (update != found_.end())
            applyUpdateDetail(update->second, updates, restart, text, changelog, issued);
    };

    if (member == "Package") {
        uint32_t info = 0;
        sd_bus_message_read(message, "u", &info);
        // Read in a statement of its own: C++ does not fix the order in which call arguments are
        // evaluated, so two reads inside one call could swap the id and the summary.
        const std::string id = readString(message);
        takePackage(info, id, readString(message));
    } else if (member == "Packages") {
        if (sd_bus_message_enter_container(message, 'a', "(uss)") < 0) return;
        while (sd_bus_message_enter_container(message, 'r', "uss") > 0) {
            uint32_t info = 0;
            sd_bus_message_read(message, "u", &info);
            const std::string id = readString(message);
            takePackage(info, id, readString(message));
            sd_bus_message_exit_container(message);
        }
    } else if (member == "UpdateDetail") {
        takeDetail(message);
    } else if (member == "UpdateDetails") {
        if (sd_bus_message_enter_container(message, 'a', "(sasasasasasussuss)") < 0) return;
        while (sd_bus_message_enter_container(message, 'r', "sasasasasasussuss") > 0) {
            takeDetail(message);
            sd_bus_message_exit_container(message);
        }
    } else if (member == "Details") {
        if (sd_bus_message_enter_container(message, 'a', "{sv}") < 0) return;
        std::string id, description, summary;
        uint64_t size = 0, downloadSize = 0;
        // Tells a download size of 0, as for a package already fetched, from one that was not
        // sent. Only in the second case does the plain size stand in for it below.
        bool haveDownloadSize = false;
        while (sd_bus_message_enter_container(message, 'e', "sv") > 0) {
            const std::string key = readString(message);
            if ((key == "package-id" || key == "description" || key == "summary") &&
                sd_bus_message_enter_container(message, 'v', "s") > 0) {
                const std::string value = readString(message);
                sd_bus_message_exit_container(message);
                (key == "package-id" ? id : key == "description" ? description : summary) = value;
            } else if ((key == "size" || key == "download-size") &&
                       sd_bus_message_enter_container(message, 'v', "t") > 0) {
                uint64_t value = 0;
                sd_bus_message_read(message, "t", &value);
                sd_bus_message_exit_container(message);
                if (key == "size") size = value;
                if (key == "download-size") {
                    downloadSize = value;
                    haveDownloadSize = true;
                }
            } else {
                sd_bus_message_skip(message, "v");
            }
            sd_bus_message_exit_container(message);
        }
        // Looks the id up without creating an entry, so details of a package that the check did
        // not find are dropped.
        auto update = found_.find(id);
        if (update != found_.end()) {
            update->second.size = static_cast<int64_t>(haveDownloadSize ? downloadSize : size);
            // The update's own text wins; the package's general description only fills a gap.
            if (update->second.description.empty()) update->second.description = description;
        }
    } else if (member == "EulaRequired") {
        // The reads follow the signal's argument order. The item comes from the transaction, not
        // from the package id, and finished compares it to tell an install stopped by its licence
        // from another failure. A new request replaces the one held before.
        PendingLicence licence;
        licence.eulaId = readString(message);
        licence.packageId = readString(message);
        licence.vendor = readString(message);
        licence.text = readString(message);
        licence.itemId = transaction.itemId;
        licence_ = licence;
        state_.eulaAccepted = false;
        pending_.push_back(update_service::makeEvent("eulaChanged", "EulaChanged", [&](pugi::xml_node event) {
            update_service::addFlag(event, "eulaAccepted", false);
        }));
    } else if (member == "ErrorCode") {
        // Only noted here: the failure is reported when Finished arrives, which uses these words
        // and this code.
        sd_bus_message_read(message, "u", &transaction.errorCode);
        transaction.errorDetails = readString(message);
    } else if (member == "Transaction") {
        const char* objectPath = nullptr;
        // An int and not a bool, because sd-bus writes a whole int for a D-Bus boolean.
        int succeeded = 0;
        uint32_t role = 0, duration = 0, uid = 0;
        sd_bus_message_read(message, "o", &objectPath);
        const std::string timespec = readString(message);
        sd_bus_message_read(message, "bu", &succeeded, &role);
        sd_bus_message_read(message, "u", &duration);
        const std::string data = readString(message);
        sd_bus_message_read(message, "u", &uid);
        const std::string commandLine = readString(message);
        const std::string type = actionType(role);
        // Roles without a name in the history, such as queries, are dropped before an entry is
        // built.
        if (type.empty()) return;
        update_service::Action action;
        action.time = parseTimespec(timespec);
        action.type = type;
        // The data holds one "info<TAB>package id" line per package the transaction touched.
        std::string packages;
        size_t start = 0;
        while (start < data.size()) {
            size_t end = data.find('\n', start);
            // The last line may lack a newline; its end is then the end of the data, and start
            // moves past it, which stops the loop.
            if (end == std::string::npos) end = data.size();
            const std::string line = data.substr(start, end - start);
            const auto tab = line.find('\t');
            const std::string id = tab == std::string::npos ? line : line.substr(tab + 1);
            if (!id.empty()) {
                // The first package names the action; later ones appear only in the details. Two
                // lines ending in "a;1;x;r" and "b;2;x;r" give the title "a", version "1" and the
                // details "a;1;x;r, b;2;x;r".
                if (action.updateItemId.empty()) {
                    action.updateItemId = id;
                    action.title = splitId(id)[0];
                    action.version = splitId(id)[1];
                }
                packages += (packages.empty() ? "" : ", ") + id;
            }
            start = end + 1;
        }
        action.result = succeeded ? "succeeded" : "failed";
        action.details = packages.empty() ? commandLine : packages;
        // The command line goes in brackets behind the packages. Without packages it already is
        // the whole text, so it is not added twice.
        if (!commandLine.empty() && !packages.empty()) action.details += " (" + commandLine + ")";
        transaction.history.push_back(action);
    } else if (member == "Finished") {
        uint32_t exit = 0;
        sd_bus_message_read(message, "u", &exit);
        finished(transaction, exit);
    }
}

// Turns a transaction's own percentage into progress of the check or of one update, and queues the
// event in pending_. Transactions that were paused or cancelled are ignored, so late signals
// cannot move a bar the page has given up.
void PackageKitService::progress(Transaction& transaction, uint32_t percent) {
    if (transaction.superseded) return;
    percent = std::min<uint32_t>(percent, 100);
    UpdateItem* update = item(transaction.itemId);
    switch (transaction.kind) {
        case Transaction::Kind::Refresh:
        case Transaction::Kind::GetUpdates:
        case Transaction::Kind::UpdateDetail:
        case Transaction::Kind::Details: {
            // Each step of a check fills its own band of the whole: with base 70 and span 10, 50
            // percent gives 70 + 50 * 10 / 100 = 75.
            const int overall = checkBase_ + static_cast<int>(percent) * checkSpan_ / 100;
            // A check's progress only rises; a repeated or lower value sends no event.
            if (overall <= state_.checkProgress) return;
            state_.checkProgress = overall;
            pending_.push_back(update_service::checkProgressEvent(overall));
            break;
        }
        case Transaction::Kind::Download:
            if (update == nullptr) return;
            // Multiplying before dividing keeps the whole-number result exact enough: 2000 bytes
            // at 37 percent give 740, while 37 / 100 first would give 0.
            update->bytesDone = update->size * percent / 100;
            pending_.push_back(
                update_service::makeEvent("downloadProgress", "DownloadProgress", [&](pugi::xml_node event) {
                    addText(event, "updateItemId", update->id);
                    addText(event, "state", "downloading");
                    addNumber(event, "percent", percent);
                    addNumber(event, "bytesDone", update->bytesDone);
                    addNumber(event, "size", update->size);
                }));
            break;
        case Transaction::Kind::Install:
            if (update == nullptr) return;
            update->installPercent = static_cast<int>(percent);
            pending_.push_back(
                update_service::makeEvent("installProgress", "InstallProgress", [&](pugi::xml_node event) {
                    addText(event, "updateItemId", update->id);
                    addText(event, "state", "installing");
                    addNumber(event, "percent", percent);
                }));
            break;
        default:
            break;
    }
}

// Shows that the transaction waits for the user's consent. The state stays the same; setState is
// still called, with pending_, after the notice has changed. Transactions without an update, such
// as those of a check, show nothing.
void PackageKitService::waitingForAuthorisation(Transaction& transaction) {
    UpdateItem* update = item(transaction.itemId);
    if (update == nullptr || transaction.superseded) return;
    update->notice = "Waiting for authorisation";
    state_.setState(*update, update->state, pending_);
}

void PackageKitService::finished(Transaction& transaction, uint32_t exit) {
    // Set before anything else, so that the checks below already see this transaction as over and
    // transactionSignal drops whatever still arrives for it.
    transaction.ended = true;
    // A waiting check starts only when no cancelled one is still ending. The flag is cleared
    // before beginCheck so that the end of another superseded transaction does not start it again.
    if (transaction.superseded && checkWaiting_ && !cancelledCheckEnding()) {
        checkWaiting_ = false;
        try {
            // ServiceError is caught here, as in the cases below: this runs inside an sd-bus
            // callback, and an exception must not unwind through the C library's frames.
            beginCheck();
        } catch (const update_service::ServiceError& error) {
            endCheck("failed", error.what());
        }
    }
    // The end of a superseded transaction must not touch its update, which may have moved on
    // since. A history query has no update or check to advance; its entries stay in the
    // transaction.
    if (transaction.superseded || transaction.kind == Transaction::Kind::History) return;
    UpdateItem* update = item(transaction.itemId);
    const bool success = exit == pk::kExitSuccess;
    // PackageKit's own words come first; without them the exit is named, as in "PackageKit ended
    // the transaction: killed".
    const std::string words = transaction.errorDetails.empty()
                                  ? std::string("PackageKit ended the transaction: ") + exitName(exit)
                                  : transaction.errorDetails;
    switch (transaction.kind) {
        case Transaction::Kind::Refresh:
        case Transaction::Kind::GetUpdates:
        case Transaction::Kind::UpdateDetail:
        case Transaction::Kind::Details:
            // A refresh the caller may not make (polkit) still leaves what PackageKit knows to list.
            if (success || (transaction.kind == Transaction::Kind::Refresh &&
                            transaction.errorCode == pk::kErrorNotAuthorized)) {
                continueCheck(transaction.kind);
            } else if (exit == pk::kExitCancelled) {
                if (state_.checking) state_.finishCheck("cancelled", pending_);
            } else {
                endCheck("failed", words);
            }
            break;
        case Transaction::Kind::Download:
            if (update == nullptr) break;
            if (!success) {
                // The update returns to the state it had before this transaction, kept in before,
                // so the page can offer the action again.
                failItem(*update, transaction.before, "Download failed: " + words,
                         statusOfError(transaction.errorCode));
                break;
            }
            // The last progress signal may have stopped short of 100 percent, so success sets the
            // full size itself.
            update->bytesDone = update->size;
            update->notice = "Downloaded, ready to install";
            state_.setState(*update, ItemState::Downloaded, pending_);
            // An install follows when it was asked for with the download or when the settings say
            // so. at() throws std::out_of_range, which is not caught here, so settings must hold
            // "installMode".
            if (update->installAfterDownload || state_.settings.at("installMode").value == "automatic") {
                try {
                    beginInstall(*update, pending_);
                } catch (const update_service::ServiceError& error) {
                    // Goes back to Downloaded and not to before: the download itself succeeded and
                    // only the install could not start.
                    failItem(*update, ItemState::Downloaded, error.what(), error.code);
                }
            }
            break;
        case Transaction::Kind::Install:
            if (update == nullptr) break;
            if (!success) {
                // A licence pending for this same update explains the failure, so the page gets a
                // message and status it can answer with the licence; one pending for another
                // update does not count.
                const bool licence = licence_ && licence_->itemId == update->id;
                failItem(*update, transaction.before,
                         licence ? "The licence of " + licence_->vendor + " must be accepted first: " + words
                                 : "Install failed: " + words,
                         licence ? update_service::kEulaNotAccepted : statusOfError(transaction.errorCode));
                break;
            }
            // The old version must be saved before the next line overwrites it: with 5.1 installed
            // and 5.2 offered, previousVersion becomes 5.1 and installedVersion 5.2.
            update->previousVersion = update->installedVersion;
            update->installedVersion = update->version;
            update->bytesDone = 0;
            update->installPercent = 100;
            update->notice =
                update->requiresRestart ? "Installed; restart the computer to finish" : "Installed";
            state_.setState(*update, ItemState::Installed, pending_);
            break;
        case Transaction::Kind::AcceptEula:
            if (update == nullptr) break;
            if (!success) {
                failItem(*update, transaction.before, "The licence was not recorded: " + words,
                         statusOfError(transaction.errorCode));
                break;
            }
            // The licence is accepted: the install that asked for it runs again.
            try {
                beginInstall(*update, pending_);
            } catch (const update_service::ServiceError& error) {
                failItem(*update, transaction.before, error.what(), error.code);
            }
            break;
        case Transaction::Kind::History:
            break;
    }
}

// Runs the check as a chain: Refresh, GetUpdates, UpdateDetail, Details, each begun when the one
// before ended. The last step, or an empty list of updates, leaves the switch and merges what was
// found. Each step sets its progress band before it begins, so that its first signal is measured
// in the right band.
void PackageKitService::continueCheck(Transaction::Kind finished) {
    std::vector<std::string> ids;
    for (const auto& [id, update] : found_) ids.push_back(id);
    try {
        switch (finished) {
            case Transaction::Kind::Refresh:
                checkBase_ = 70;
                checkSpan_ = 10;
                // The "t" format takes a 64-bit value from the variadic arguments, so the filter
                // constant must keep that width.
                begin(Transaction::Kind::GetUpdates, "", "GetUpdates",
                      [](sd_bus_message* m) { return sd_bus_message_append(m, "t", pk::kFilterNone); });
                return;
            case Transaction::Kind::GetUpdates:
                // Nothing was found, so there are no ids to ask details for; the check goes
                // straight to its completed end.
                if (ids.empty()) break;
                checkBase_ = 80;
                checkSpan_ = 10;
                begin(Transaction::Kind::UpdateDetail, "", "GetUpdateDetail",
                      [ids](sd_bus_message* m) { return appendStrings(m, ids); });
                return;
            case Transaction::Kind::UpdateDetail:
                checkBase_ = 90;
                checkSpan_ = 10;
                begin(Transaction::Kind::Details, "", "GetDetails",
                      [ids](sd_bus_message* m) { return appendStrings(m, ids); });
                return;
            default:
                break;
        }
    } catch (const update_service::ServiceError& error) {
        endCheck("failed", error.what());
        return;
    }
    applyFoundUpdates();
    endCheck("completed", "");
}

// Merges found_ into the service's list. With A installed, B and C available, and a check that
// lists C and D, the result is A untouched, C refreshed and D added, while B is gone.
void PackageKitService::applyFoundUpdates() {
    std::vector<UpdateItem> items;
    // What is running or installed stays as it is; an available update PackageKit no longer lists goes.
    for (auto& update : state_.items) {
        const bool listed = found_.count(update.id) != 0;
        if (update.state != ItemState::Available || listed) items.push_back(update);
    }
    for (auto& [id, fresh] : found_) {
        // Searched anew for each id, because the push_back below may move the vector's elements
        // and invalidate earlier iterators.
        auto same = std::find_if(items.begin(), items.end(), [&](const UpdateItem& u) { return u.id == id; });
        if (same == items.end()) {
            // A new update takes its hidden mark from the kept records, so one the user hid stays
            // hidden when it is listed again.
            fresh.hidden = kept_.hidden.count(id) != 0;
            items.push_back(fresh);
        } else if (same->state == ItemState::Available) {
            // The fresh entry knows neither the user's hidden mark nor the notice, so both are
            // carried over the assignment.
            const bool hidden = same->hidden;
            const std::string notice = same->notice;
            *same = fresh;
            same->hidden = hidden;
            same->notice = notice;
        }
    }
    for (auto& update : items) update.offered = false;
    for (auto& update : items) {
        if (update.state == ItemState::Installed) update.offered = true;
    }
    // Replaces the whole list, so pointers and references to its former elements are invalid from
    // here on. Transactions hold an update's id for that reason and look it up when needed.
    state_.items = std::move(items);
}

// Ends a check once: when none is running the call does nothing, so a second end sends no second
// event. A failed check is written out here because its details must reach both the history and
// the event.
void PackageKitService::endCheck(const std::string& result, const std::string& details) {
    if (!state_.checking) return;
    if (result != "failed") {
        state_.finishCheck(result, pending_);
        saveRecords();
        return;
    }
    state_.checking = false;
    state_.checkProgress = 0;
    state_.lastCheck = state_.now();
    state_.lastCheckResult = "failed";
    state_.record("check", nullptr, "failed", details);
    // The entry was recorded without an update to take a title from, so it is given one here. This
    // relies on record putting the new entry last.
    state_.history.back().title = "Check for updates";
    // A failed check reports 0 found, even if found_ already holds some, because they were not
    // merged; availableCount still counts the updates listed before.
    pending_.push_back(update_service::makeEvent("checkFinished", "CheckFinished", [&](pugi::xml_node event) {
        addText(event, "result", "failed");
        addNumber(event, "found", 0);
        addNumber(event, "availableCount", state_.availableCount());
        addText(event, "lastCheck", update_service::isoTime(state_.lastCheck));
        addNumber(event, "statusCode", update_service::kBackendFailed);
        addText(event, "statusMessage", details);
    }));
    saveRecords();
}

}  // namespace packagekit_service
