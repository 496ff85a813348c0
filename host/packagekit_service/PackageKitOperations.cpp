// The PackageKit service's own handlers: each starts, cancels or reads a PackageKit transaction. The
// row's checks have found the update (call.item) and checked its state and the licence. Called under
// the service's mutex; a transaction's later course arrives as signals (TransactionSignals.cpp).
#include <algorithm>
#include <chrono>

#include "PackageKitService.h"
#include "ServiceDocuments.h"
#include "ServiceError.h"

namespace packagekit_service {

namespace {

using update_service::addFlag;
using update_service::addText;
using update_service::ServiceError;

// GetOldTransactions is read while a request waits; this long at most.
constexpr auto kHistoryWait = std::chrono::seconds(5);

// Only-trusted, always: PackageKit then refuses an unsigned or unauthenticated package.
Arguments trustedPackage(const std::string& id) {
    // The id is captured by value, so the returned function does not depend on the caller's
    // string. The order matters: the flags ("t") come before the array of package ids in the
    // method's signature.
    return [id](sd_bus_message* m) {
        const int result = sd_bus_message_append(m, "t", pk::kFlagOnlyTrusted);
        return result < 0 ? result : appendStrings(m, {id});
    };
}

}  // namespace

// Starts a check, or queues it while a cancelled one is still ending in PackageKit; the reply says
// "checking" in both cases. beginCheck() may throw, so state_.checking is set after it and a
// failed start leaves the service ready for another request.
void PackageKitService::checkForUpdates(OperationCall& call) {
    if (state_.checking)
        throw ServiceError(update_service::kWrongState, "A check for updates is already running");
    if (cancelledCheckEnding()) {
        checkWaiting_ = true;
    } else {
        beginCheck();
    }
    state_.checking = true;
    state_.checkProgress = 0;
    call.events.push_back(update_service::checkProgressEvent(0));
    addText(call.content, "serviceState", "checking");
    update_service::addNumber(call.content, "percent", 0);
}

// Starts the first step of a check with an empty list of finds and progress set back to its first
// stretch. The transaction gets an empty item id because it belongs to no single update. The 0 is
// the method's "force" argument: PackageKit may keep a cache that is still fresh.
void PackageKitService::beginCheck() {
    found_.clear();
    checkBase_ = 0;
    checkSpan_ = 70;
    begin(Transaction::Kind::Refresh, "", "RefreshCache",
          [](sd_bus_message* m) { return sd_bus_message_append(m, "b", 0); });
}

// True while a check transaction that was cancelled has not yet reported its end. It looks for
// superseded entries, where checkTransaction() looks for those that are not; a cancelled download
// does not count.
bool PackageKitService::cancelledCheckEnding() {
    for (const auto& [path, transaction] : transactions_) {
        const auto kind = transaction.kind;
        if (transaction.superseded && !transaction.ended &&
            (kind == Transaction::Kind::Refresh || kind == Transaction::Kind::GetUpdates ||
             kind == Transaction::Kind::UpdateDetail || kind == Transaction::Kind::Details)) {
            return true;
        }
    }
    return false;
}

// Ends the check for the agent at once, without waiting for PackageKit to confirm. There may be no
// transaction to cancel, when the check was still queued behind an earlier one; clearing
// checkWaiting_ keeps that queued check from starting later.
void PackageKitService::cancelCheckForUpdates(OperationCall& call) {
    Transaction* running = checkTransaction();
    if (!state_.checking) throw ServiceError(update_service::kWrongState, "No check for updates is running");
    if (running != nullptr) cancelTransaction(*running);
    checkWaiting_ = false;
    state_.finishCheck("cancelled", call.events);
    addText(call.content, "serviceState", state_.serviceState());
    addText(call.content, "result", "cancelled");
}

// Answers the pending licence. With none pending, a valid value changes nothing and the reply just
// reports the current flag; a value other than the four accepted spellings is refused before
// anything changes.
void PackageKitService::setEulaStatus(OperationCall& call) {
    const std::string accepted = update_service::childText(call.body, "accepted");
    if (accepted != "true" && accepted != "false" && accepted != "1" && accepted != "0") {
        throw ServiceError(update_service::kBadArgument,
                           "accepted must be true or false, not \"" + accepted + "\"");
    }
    const bool value = accepted == "true" || accepted == "1";
    if (licence_) {
        const PendingLicence licence = *licence_;
        if (value) {
            // begin() throws when PackageKit refuses, and licence_ is reset further down, so after
            // a failed AcceptEula the licence is still pending and can be answered again.
            Transaction& transaction = begin(Transaction::Kind::AcceptEula, licence.itemId, "AcceptEula",
                                             [id = licence.eulaId](sd_bus_message* m) {
                                                 return sd_bus_message_append(m, "s", id.c_str());
                                             });
            // The update's present state is remembered so that, if PackageKit goes away before
            // AcceptEula ends, packageKitGone() puts the update back into it.
            if (UpdateItem* update = item(licence.itemId)) transaction.before = update->state;
        } else if (UpdateItem* update = item(licence.itemId)) {
            // Declining leaves the update's state as it was; setState() is given that same state,
            // and the notice carries the news.
            update->notice = "Licence declined: " + update->title + " was not installed";
            state_.setState(*update, update->state, call.events);
        }
        state_.record("eula", item(licence.itemId), value ? "accepted" : "declined",
                      "Licence " + licence.eulaId + " of " + licence.vendor);
        // The title goes on the entry that record() has just added, so nothing may add to the
        // history between the two lines.
        state_.history.back().title = "Licence agreement";
        licence_.reset();
        state_.eulaAccepted = true;
        call.events.push_back(
            update_service::makeEvent("eulaChanged", "EulaChanged",
                                      [&](pugi::xml_node event) { addFlag(event, "eulaAccepted", true); }));
    }
    addFlag(call.content, "accepted", state_.eulaAccepted);
    addText(call.content, "version", licence_ ? licence_->eulaId : "");
}

// The version and the licence text are filled from licence_ while an answer is awaited; otherwise
// the version is empty and the text says that nothing is pending.
void PackageKitService::getEulaStatus(OperationCall& call) {
    addFlag(call.content, "accepted", state_.eulaAccepted);
    addText(call.content, "version", licence_ ? licence_->eulaId : "");
    addText(call.content, "text",
            licence_ ? licence_->vendor + " asks you to accept this licence to install " +
                           licence_->packageId + ":\n\n" + licence_->text
                     : "No licence agreement is pending.");
}

// Shared by starting and resuming. begin() comes first because it may throw: the update then keeps
// its state and notice, and no event is sent for a download that never began.
void PackageKitService::beginDownload(UpdateItem& update, std::vector<ServiceEvent>& events) {
    const ItemState before = update.state;
    Transaction& transaction = begin(Transaction::Kind::Download, update.id, "DownloadPackages",
                                     [id = update.id](sd_bus_message* m) {
                                         const int result = sd_bus_message_append(m, "b", 1);
                                         return result < 0 ? result : appendStrings(m, {id});
                                     });
    // The state to fall back to on failure. A resumed download returns to Paused; from other
    // states it returns to Available.
    transaction.before = before == ItemState::Paused ? ItemState::Paused : ItemState::Available;
    update.notice.clear();
    state_.setState(update, ItemState::Downloading, events);
}

// Asks PackageKit for the update itself, with trusted packages only. An update whose download was
// complete falls back to Downloaded if the install fails, so it need not be offered as a fresh
// download; from other states it falls back to Available.
void PackageKitService::beginInstall(UpdateItem& update, std::vector<ServiceEvent>& events) {
    const ItemState before =
        update.state == ItemState::Downloaded ? ItemState::Downloaded : ItemState::Available;
    Transaction& transaction =
        begin(Transaction::Kind::Install, update.id, "UpdatePackages", trustedPackage(update.id));
    transaction.before = before;
    state_.beginInstall(update, events);
}

// A fresh start counts from zero and drops an earlier wish to install afterwards. resumeDownload()
// leaves both fields alone, which is the difference between the two.
void PackageKitService::startDownload(OperationCall& call) {
    call.item->bytesDone = 0;
    call.item->installAfterDownload = false;
    beginDownload(*call.item, call.events);
    update_service::fillItem(call.content, *call.item);
}

void PackageKitService::pauseDownload(OperationCall& call) {
    // PackageKit cannot pause: the transaction is cancelled, what it fetched stays in the package cache.
    if (Transaction* running = transactionOf(call.item->id)) cancelTransaction(*running);
    // The state changes now, not when PackageKit confirms; cancelTransaction() has marked the old
    // transaction as superseded. bytesDone is kept, so the page still shows how far the download
    // got.
    state_.setState(*call.item, ItemState::Paused, call.events);
    update_service::fillItem(call.content, *call.item);
}

void PackageKitService::resumeDownload(OperationCall& call) {
    beginDownload(*call.item, call.events);
    update_service::fillItem(call.content, *call.item);
}

// Unlike a pause, this forgets the progress and the wish to install, and the update is offered
// again as Available.
void PackageKitService::cancelDownload(OperationCall& call) {
    if (Transaction* running = transactionOf(call.item->id)) cancelTransaction(*running);
    UpdateItem& update = *call.item;
    update.bytesDone = 0;
    update.installAfterDownload = false;
    update.notice = "Download cancelled";
    state_.setState(update, ItemState::Available, call.events);
    update_service::fillItem(call.content, update);
}

void PackageKitService::install(OperationCall& call) {
    beginInstall(*call.item, call.events);
    update_service::fillItem(call.content, *call.item);
}

// A download already under way is left running and only marked for installing afterwards. In other
// states a live transaction of this update is cancelled first, so that two do not work on the same
// package.
void PackageKitService::downloadAndInstall(OperationCall& call) {
    UpdateItem& update = *call.item;
    if (update.state == ItemState::Downloading) {
        update.installAfterDownload = true;
    } else {
        // UpdatePackages downloads what the cache lacks and installs it, in one transaction.
        if (Transaction* running = transactionOf(update.id)) cancelTransaction(*running);
        beginInstall(update, call.events);
    }
    update_service::fillItem(call.content, update);
}

// Refuses each request with the text set in the constructor.
void PackageKitService::rollback(OperationCall& /*call*/) {
    throw ServiceError(update_service::kNotSupported, state_.rollbackUnavailable);
}

// Rebuilds state_.history from PackageKit's old transactions and the agent's own actions. It
// blocks the request, with the mutex held, until the transaction ends or kHistoryWait has passed.
// After a timeout it uses the entries that have arrived so far.
void PackageKitService::refreshHistory() {
    Transaction* reading = nullptr;
    try {
        reading = &begin(Transaction::Kind::History, "", "GetOldTransactions", [](sd_bus_message* m) {
            return sd_bus_message_append(m, "u", uint32_t(update_service::kMaxHistory));
        });
    } catch (const ServiceError&) {
        return;  // PackageKit is away: the agent's own actions still answer
    }
    // The path is copied because handling signals may remove the entry that reading points to; the
    // loop looks it up again by path on each turn.
    const std::string path = reading->path;
    // The request waits here for GetOldTransactions' signals; the connection is this thread's while the
    // mutex is held, and signals of other transactions taken meanwhile go to pending_.
    const auto deadline = std::chrono::steady_clock::now() + kHistoryWait;
    while (bus_ != nullptr && transactions_.count(path) && !transactions_.at(path).ended &&
           std::chrono::steady_clock::now() < deadline) {
        const int result = sd_bus_process(bus_, nullptr);
        if (result < 0) {
            // connectionLost() empties transactions_ and closes the bus, so nothing of this read
            // is left to clean up and the history stays as it was.
            connectionLost(strerror(-result));
            return;
        }
        // A positive result means that sd-bus handled something and may have more queued, so
        // waiting comes only after a result of 0.
        if (result > 0) continue;
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
            deadline - std::chrono::steady_clock::now());
        // The time left may have turned negative since the loop's test. Without the clamp to 0,
        // the cast to unsigned would make it an enormous wait.
        sd_bus_wait(bus_, static_cast<uint64_t>(std::max<int64_t>(left.count(), 0)));
    }
    auto found = transactions_.find(path);
    if (found == transactions_.end()) return;
    std::vector<update_service::Action> actions = std::move(found->second.history);
    // After a timeout the transaction may still be running in PackageKit; releasing the slot stops
    // its late signals from reaching an entry that is gone.
    sd_bus_slot_unref(found->second.slot);
    transactions_.erase(found);
    // The agent's own actions and PackageKit's transactions, oldest first, numbered in that order.
    for (const auto& action : state_.history) {
        // PackageKit's list is the source for downloads and installs, so the entries of those two
        // types already in the history are left out here.
        if (action.type != "download" && action.type != "install") actions.push_back(action);
    }
    // The sort is stable: at equal times PackageKit's entries stay before the agent's, as they
    // were put together.
    std::stable_sort(actions.begin(), actions.end(),
                     [](const auto& a, const auto& b) { return a.time < b.time; });
    // The oldest entries stand first, so the surplus is cut from the front: three over the limit
    // drops the first three.
    if (actions.size() > update_service::kMaxHistory)
        actions.erase(actions.begin(), actions.end() - update_service::kMaxHistory);
    state_.history.assign(actions.begin(), actions.end());
    int64_t id = 0;
    // Numbers start again at 1 on each read: five entries get 1 to 5 and nextActionId becomes 6.
    // An id is therefore a place in the present list, not a lasting key.
    for (auto& action : state_.history) action.id = ++id;
    state_.nextActionId = id + 1;
}

}  // namespace packagekit_service
