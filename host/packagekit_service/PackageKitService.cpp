// The PackageKit service's bus side and D-Bus thread: requests from the agent's bus answered under the
// mutex, PackageKit's signals taken by sd_bus_process on the service's own thread under the same mutex,
// the connection found again when the system bus or packagekitd comes back, and the agent's own records
// kept in the state folder.
#include "PackageKitService.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "BusPayload.h"
#include "CommonHandlers.h"
#include "Logger.h"
#include "MessageDispatcher.h"
#include "ServiceBus.h"
#include "ServiceDocuments.h"
#include "ServiceError.h"
#include "ServiceSettings.h"
#include "UUId.h"

namespace packagekit_service {

namespace {

using update_service::ServiceError;
namespace common = update_service::handlers;

// While the bus or PackageKit is away, the thread looks for it again this often.
constexpr int kReconnectMilliseconds = 1000;

void log(const std::string& line) {
    Logger::getDefaultInstance()->logLevel5("PackageKit update service: " + line);
}

// The operations after which what the agent keeps has changed.
bool changesKeptRecords(const std::string& operation) {
    // These names must match what operationOf() returns. receive() saves after a successful
    // operation listed here; a change made by one left out stays in memory until a later save
    // writes the whole state.
    return operation == "hideUpdate" || operation == "unhideUpdate" || operation == "setUpdateSetting" ||
           operation == "remindLater" || operation == "setEulaStatus" || operation == "checkForUpdates";
}

}  // namespace

// Restores the agent's own records into state_ and builds the table of handlers. It touches
// neither the bus nor a thread; start() does that.
PackageKitService::PackageKitService(std::string stateFolder)
    : recordsFile_(stateFolder + "/packagekit-service.records"),
      state_([] { return UUId().getValue(); }, [] { return update_service::Clock::now(); }, {},
             update_service::commonSettings()) {
    state_.serviceName = "Orvik Updater (PackageKit)";
    state_.rollbackUnavailable = "PackageKit cannot roll an update back";
    // With no licence pending, the licence counts as accepted.
    state_.eulaAccepted = true;
    kept_ = readKeptRecords(recordsFile_);
    // A kept value is taken over only if its setting still exists and accepts it; otherwise the
    // default stays. The next saveRecords() rebuilds the kept settings from state_, so rejected
    // ones then disappear from the file.
    for (const auto& [key, value] : kept_.settings) {
        auto setting = state_.settings.find(key);
        if (setting != state_.settings.end() && update_service::settingAccepts(setting->second, value))
            setting->second.value = value;
    }
    state_.remindAt = kept_.remindAt;
    state_.history.assign(kept_.actions.begin(), kept_.actions.end());
    // Continues the numbering from 1 that refreshHistory() uses: with five kept actions the next
    // id is 6.
    state_.nextActionId = static_cast<int64_t>(state_.history.size()) + 1;

    // Fits a member function to the table's handler signature. The state argument is dropped
    // because the members use state_ directly. The lambdas hold this, so the table must not
    // outlive the service or be copied to another one.
    auto own = [this](void (PackageKitService::*handler)(OperationCall&)) {
        return [this, handler](ServiceState&, OperationCall& call) { (this->*handler)(call); };
    };
    // Wraps a common handler so that the history is read from PackageKit before it answers. Such a
    // request can take several seconds, and the mutex is held meanwhile.
    auto withHistory = [this](void (*handler)(ServiceState&, OperationCall&)) {
        return [this, handler](ServiceState& state, OperationCall& call) {
            refreshHistory();
            handler(state, call);
        };
    };
    // Handlers from common work on the shared state alone; those made with own() need PackageKit.
    // Designated initialisers must keep the order in which the struct declares its fields.
    handlers_ = update_service::OperationHandlers{
        .init = common::init,
        .quit = common::quit,
        .getUIState = common::getUIState,
        .setEulaStatus = own(&PackageKitService::setEulaStatus),
        .getEulaStatus = own(&PackageKitService::getEulaStatus),
        .getStatusContent = common::getStatusContent,
        .checkForUpdates = own(&PackageKitService::checkForUpdates),
        .cancelCheckForUpdates = own(&PackageKitService::cancelCheckForUpdates),
        .getLastActions = withHistory(common::getLastActions),
        .getItemStatus = common::getItemStatus,
        .downloadAndInstall = own(&PackageKitService::downloadAndInstall),
        .getDownloadContent = common::getDownloadContent,
        .startDownload = own(&PackageKitService::startDownload),
        .pauseDownload = own(&PackageKitService::pauseDownload),
        .resumeDownload = own(&PackageKitService::resumeDownload),
        .cancelDownload = own(&PackageKitService::cancelDownload),
        .getInstallerContent = common::getInstallerContent,
        .install = own(&PackageKitService::install),
        .rollback = own(&PackageKitService::rollback),
        .getActionHistory = withHistory(common::getActionHistory),
        .hideUpdate = common::hideUpdate,
        .unhideUpdate = common::unhideUpdate,
        .setUpdateSetting = common::setUpdateSetting,
        .getUpdateSetting = common::getUpdateSetting,
        .remindLater = common::remindLater,
        .uinotify = common::uinotify,
        .cancelStatus = common::cancelStatus,
        .functionEnable = common::functionEnable,
    };
}

// Stopping here covers an owner that never called stop(). After an explicit stop() it runs again,
// and finds no thread to join and empty handles to release.
PackageKitService::~PackageKitService() {
    stop();
}

// The order matters: the eventfd must exist before requests and the thread use it, and subscribing
// comes after the first try to connect. A failed try is not fatal, because run() tries again.
void PackageKitService::start() {
    // Non-blocking, because run() reads it after each poll, also when the poll ended for another
    // reason; a blocking read would then hang the thread.
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!connect()) log("PackageKit is not reachable yet: " + busProblem_);
    }
    update_service::subscribeOperations(this);
    thread_ = std::thread([this] { run(); });
}

void PackageKitService::stop() {
    // Unsubscribing waits for a request being answered; then the D-Bus thread is the only one left.
    MessageDispatcher* bus = MessageDispatcher::getInstance();
    if (bus != nullptr) bus->unsubscribe(this, "");
    if (thread_.joinable()) {
        {
            // The flag is set under the mutex that run() holds when it tests it. The lock must be
            // released before join(), since the thread needs it once more to leave its loop.
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake();
        thread_.join();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Slots go before the bus, because a slot keeps a reference to its connection. The thread has
    // ended by now, so no signal handler can be using these entries.
    for (auto& [path, transaction] : transactions_) sd_bus_slot_unref(transaction.slot);
    transactions_.clear();
    ownerSlot_ = sd_bus_slot_unref(ownerSlot_);
    bus_ = sd_bus_flush_close_unref(bus_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
    wakeFd_ = -1;
}

// Answers one request from the agent's bus. The text is unpacked before the lock is taken;
// handling, saving and publishing happen under it, so requests and PackageKit's signals change the
// state one at a time.
void PackageKitService::receive(std::shared_ptr<LocalMessage> message) {
    if (!message) return;
    // Without a reply topic there is nowhere to send the result, so the request is logged and
    // dropped before it can change anything.
    if (message->getReplyTopic().empty()) {
        Logger::getDefaultInstance()->logLevel4("PackageKit update service: request without reply topic on " +
                                                message->getTargetTopic());
        return;
    }
    const std::string operation = update_service::operationOf(*message);
    const std::optional<std::string> xml = update_service::payloadXml(message);
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<ServiceEvent> events;
    // A payload that could not be unpacked reaches the handler as empty text. The handler's events
    // are collected in a local list, apart from pending_, so that they can be sent in their proper
    // order below.
    const update_service::ServiceReply reply =
        update_service::handleRequest(handlers_, state_, operation, xml.value_or(""), events);
    // Saving comes before the reply, so a client told of success can count on the write having
    // been tried. A refused request writes nothing.
    if (reply.success && changesKeptRecords(operation)) saveRecords();
    update_service::sendReply(*message, reply);
    // Signals taken while the request waited on PackageKit changed the state before the request did.
    update_service::publishEvents(pending_);
    pending_.clear();
    update_service::publishEvents(events);
    // A call may have read signals into the connection's queue; the D-Bus thread takes them.
    wake();
}

// Ends the poll in run(). The eventfd adds up what is written: three wakes before the thread gets
// there read as 3 in one go and reset it to 0, so none needs its own read. The result of the write
// is ignored.
void PackageKitService::wake() {
    if (wakeFd_ >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t written = ::write(wakeFd_, &one, sizeof one);
    }
}

// True means that the system bus is open, not that PackageKit runs: owner_ may still be empty, and
// a call from begin() can then start the daemon by activation.
bool PackageKitService::connect() {
    if (bus_ != nullptr) return true;
    sd_bus* bus = nullptr;
    const int result = sd_bus_open_system(&bus);
    if (result < 0) {
        busProblem_ = std::string("no system bus: ") + strerror(-result);
        return false;
    }
    bus_ = bus;
    // The signal is subscribed to before the owner is asked for, so that a change between the two
    // steps is not missed.
    sd_bus_match_signal(bus_, &ownerSlot_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                        "org.freedesktop.DBus", "NameOwnerChanged", &PackageKitService::onNameOwnerChanged,
                        this);
    owner_ = packageKitOwner(bus_);
    busProblem_ = owner_.empty() ? "PackageKit does not answer on the system bus" : "";
    log(owner_.empty() ? "connected to the system bus; PackageKit is not running"
                       : "connected to PackageKit (" + owner_ + ")");
    return true;
}

// Drops the connection and what depended on it. packageKitGone() goes first, since it needs the
// entries in transactions_ to know which updates to fail. Callers must not use bus_, or an
// iterator into transactions_, afterwards.
void PackageKitService::connectionLost(const std::string& why) {
    log("lost the system bus: " + why);
    packageKitGone("the system bus went away (" + why + ")");
    for (auto& [path, transaction] : transactions_) transaction.slot = sd_bus_slot_unref(transaction.slot);
    transactions_.clear();
    ownerSlot_ = sd_bus_slot_unref(ownerSlot_);
    // Closed without flushing, unlike in stop(), because the connection is already broken.
    bus_ = sd_bus_close_unref(bus_);
    // Set last, because packageKitGone() has just written its own, more general problem text.
    busProblem_ = "no system bus: " + why;
}

// Fails the work that was waiting on the daemon. Entries are marked as ended, not erased, so the
// loop stays valid; run() removes them later, and refreshHistory() stops waiting once it sees the
// mark.
void PackageKitService::packageKitGone(const std::string& why) {
    owner_.clear();
    busProblem_ = "PackageKit does not answer on the system bus";
    const std::string notice = "PackageKit stopped before this was done: " + why;
    // A check queued behind a cancelled one has no transaction of its own, so the loop below would
    // not find it and it must be ended here.
    if (checkWaiting_) {
        checkWaiting_ = false;
        endCheck("failed", notice);
    }
    for (auto& [path, transaction] : transactions_) {
        if (transaction.ended) continue;
        transaction.ended = true;
        // A cancelled transaction has already had its outcome reported to the page, so it must not
        // fail the update a second time.
        if (transaction.superseded) continue;
        UpdateItem* update = item(transaction.itemId);
        switch (transaction.kind) {
            case Transaction::Kind::Refresh:
            case Transaction::Kind::GetUpdates:
            case Transaction::Kind::UpdateDetail:
            case Transaction::Kind::Details:
                endCheck("failed", notice);
                break;
            case Transaction::Kind::Download:
            case Transaction::Kind::Install:
            case Transaction::Kind::AcceptEula:
                if (update != nullptr)
                    failItem(*update, transaction.before, notice, update_service::kBackendUnavailable);
                break;
            case Transaction::Kind::History:
                break;
        }
    }
}

// The D-Bus thread's loop: wait without the mutex, then, holding it, reconnect if needed, take the
// signals, drop finished transactions, start a due check and publish. Its waits last a second at
// most, so a lost bus or a due check is noticed without a signal.
void PackageKitService::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        pollfd waits[2] = {{wakeFd_, POLLIN, 0}, {-1, 0, 0}};
        int timeout = kReconnectMilliseconds;
        if (bus_ != nullptr) {
            waits[1].fd = sd_bus_get_fd(bus_);
            waits[1].events = static_cast<short>(sd_bus_get_events(bus_));
            // sd-bus gives an absolute time on the monotonic clock in microseconds, with
            // UINT64_MAX for none, while poll() wants milliseconds from now.
            uint64_t until = 0;
            if (sd_bus_get_timeout(bus_, &until) >= 0 && until != UINT64_MAX) {
                timespec now{};
                clock_gettime(CLOCK_MONOTONIC, &now);
                const uint64_t nowMicroseconds =
                    uint64_t(now.tv_sec) * 1'000'000 + uint64_t(now.tv_nsec) / 1000;
                // Rounded up, so that the poll does not end just before the time and spin: 1500
                // microseconds left gives (1500 + 999) / 1000 = 2 milliseconds. A time already
                // past gives 0.
                const uint64_t left = until > nowMicroseconds ? (until - nowMicroseconds + 999) / 1000 : 0;
                timeout = static_cast<int>(std::min<uint64_t>(left, kReconnectMilliseconds));
            }
        }
        // Requests can run only while the mutex is free, so it is released for the wait. State
        // read before this line may have changed once the lock is taken again.
        lock.unlock();
        ::poll(waits, waits[1].fd >= 0 ? 2 : 1, timeout);
        uint64_t count = 0;
        [[maybe_unused]] ssize_t drained = ::read(wakeFd_, &count, sizeof count);
        lock.lock();
        // stop() may have set the flag during the wait; leaving now avoids reconnecting or
        // starting a check while the service shuts down.
        if (stopping_) break;
        if (bus_ == nullptr) connect();
        // One call handles at most one message, so it repeats until 0 says that the queue is
        // empty. That includes messages sd-bus had already read during a request, for which the
        // socket itself would not wake the poll.
        while (bus_ != nullptr) {
            const int result = sd_bus_process(bus_, nullptr);
            if (result < 0) {
                connectionLost(strerror(-result));
                break;
            }
            if (result == 0) break;
        }
        for (auto it = transactions_.begin(); it != transactions_.end();) {
            // Finished entries are cleared here, after signal handling, so that an entry does not
            // vanish while a handler is using it. History entries are left to refreshHistory(),
            // which still has to collect their contents.
            if (it->second.ended && it->second.kind != Transaction::Kind::History) {
                sd_bus_slot_unref(it->second.slot);
                it = transactions_.erase(it);
            } else {
                ++it;
            }
        }
        autoCheckIfDue();
        // Sends what the signals, a lost connection or an automatic check have added in this
        // round, while the mutex is still held, so the events keep the order of the changes.
        update_service::publishEvents(pending_);
        pending_.clear();
    }
}

// Creates a PackageKit transaction, listens to it, then calls the method that sets it to work. It
// returns once the method is accepted; the outcome comes later as signals. It throws ServiceError
// on failure and leaves no entry behind, so callers change an update's state after it returns.
Transaction& PackageKitService::begin(Transaction::Kind kind, const std::string& itemId, const char* method,
                                      const Arguments& arguments) {
    if (!connect())
        throw ServiceError(update_service::kBackendUnavailable,
                           "PackageKit is not available: " + busProblem_);
    sd_bus_message* reply = nullptr;
    CallError error = callPackageKit(bus_, kPackageKitPath, kPackageKitName, "CreateTransaction", {}, &reply);
    const char* path = nullptr;
    if (!error && sd_bus_message_read(reply, "o", &path) < 0)
        error.message = "CreateTransaction gave no path";
    // The path read points into reply, so it is copied before the message is released.
    const std::string transactionPath = path != nullptr ? path : "";
    sd_bus_message_unref(reply);
    if (error) {
        throw ServiceError(update_service::kBackendUnavailable,
                           "PackageKit is not available: " + error.message);
    }
    // CreateTransaction may have started the daemon by activation, so its owner may be known only
    // now.
    if (owner_.empty()) owner_ = packageKitOwner(bus_);
    Transaction& transaction = transactions_[transactionPath];
    transaction.kind = kind;
    transaction.path = transactionPath;
    transaction.itemId = itemId;
    // With no sender, interface or member given, the match takes every signal from this object
    // path. It is in place before the method is called, because PackageKit may start sending
    // signals straight away.
    sd_bus_match_signal(bus_, &transaction.slot, nullptr, transactionPath.c_str(), nullptr, nullptr,
                        &PackageKitService::onTransactionSignal, this);
    // Interactive: on a desktop polkit may ask the person for a password; the locale keeps PackageKit's
    // words in the language the agent runs in.
    callPackageKit(bus_, transactionPath, kTransactionInterface, "SetHints", [](sd_bus_message* m) {
        return appendStrings(m, {"interactive=true", "background=false"});
    });
    error = callPackageKit(bus_, transactionPath, kTransactionInterface, method, arguments);
    if (error) {
        sd_bus_slot_unref(transaction.slot);
        transactions_.erase(transactionPath);
        // The names are searched for a part, so org.freedesktop.DBus.Error.AccessDenied counts as
        // not authorised; an error with none of the three parts is reported as a backend failure.
        const bool refused = error.name.find("Refused") != std::string::npos ||
                             error.name.find("NotAuthorized") != std::string::npos ||
                             error.name.find("AccessDenied") != std::string::npos;
        throw ServiceError(refused ? update_service::kNotAuthorised : update_service::kBackendFailed,
                           std::string("PackageKit refused ") + method + ": " + error.message);
    }
    return transaction;
}

// The mark is set first and stays even if Cancel fails, for instance because the work has just
// finished. From then on transactionOf(), checkTransaction() and packageKitGone() pass the entry
// over, though it stays in the map until it has ended.
void PackageKitService::cancelTransaction(Transaction& transaction) {
    transaction.superseded = true;
    if (bus_ != nullptr) callPackageKit(bus_, transaction.path, kTransactionInterface, "Cancel", {});
}

// Finds the live transaction of an update, or null. Cancelled ones are skipped, so an update can
// start new work while its old transaction is still ending.
Transaction* PackageKitService::transactionOf(const std::string& itemId) {
    for (auto& [path, transaction] : transactions_) {
        if (!transaction.ended && !transaction.superseded && transaction.itemId == itemId)
            return &transaction;
    }
    return nullptr;
}

// A check runs through several kinds of transaction, so any of the four may be the current one.
// Null means that none is live, which is also the case while a check waits in checkWaiting_.
Transaction* PackageKitService::checkTransaction() {
    for (auto& [path, transaction] : transactions_) {
        const auto kind = transaction.kind;
        if (!transaction.ended && !transaction.superseded &&
            (kind == Transaction::Kind::Refresh || kind == Transaction::Kind::GetUpdates ||
             kind == Transaction::Kind::UpdateDetail || kind == Transaction::Kind::Details)) {
            return &transaction;
        }
    }
    return nullptr;
}

// The pointer leads into state_.items, so it must not be kept across a change to that list. Null
// means that the update is no longer listed, and callers have to test for it.
UpdateItem* PackageKitService::item(const std::string& id) {
    for (auto& update : state_.items) {
        if (update.id == id) return &update;
    }
    return nullptr;
}

// Puts an update back after failed work. It sets the state itself and builds the event by hand,
// because this event also carries a status code and message. The event goes to pending_, since
// failures are found outside the request that began the work.
void PackageKitService::failItem(UpdateItem& update, ItemState back, const std::string& notice,
                                 int statusCode) {
    update.notice = notice;
    // Progress survives only a return to Paused: an update at 40 bytes keeps 40 there but shows 0
    // when it goes back to Available or Downloaded.
    update.bytesDone = back == ItemState::Paused ? update.bytesDone : 0;
    update.installAfterDownload = false;
    // Read before the next line overwrites it, because the event reports both states.
    const ItemState previous = update.state;
    update.state = back;
    // The state change, with the status code and PackageKit's words, so that the page can say why.
    pending_.push_back(
        update_service::makeEvent("itemStateChanged", "ItemStateChanged", [&](pugi::xml_node event) {
            update_service::addText(event, "updateItemId", update.id);
            update_service::addText(event, "previousState", update_service::itemStateName(previous));
            update_service::addText(event, "state", update_service::itemStateName(back));
            update_service::writeItem(event, update);
            update_service::addNumber(event, "statusCode", statusCode);
            update_service::addText(event, "statusMessage", notice);
        }));
}

// Copies the agent's share of state_ into kept_ and writes the whole file. Called with the mutex
// held.
void PackageKitService::saveRecords() {
    // Hidden ids are added and removed one by one, not rebuilt: an id whose update is not in the
    // present list stays hidden, and is still known if the update turns up again.
    for (const auto& update : state_.items) {
        if (update.hidden) {
            kept_.hidden.insert(update.id);
        } else {
            kept_.hidden.erase(update.id);
        }
    }
    kept_.remindAt = state_.remindAt;
    kept_.settings.clear();
    for (const auto& [key, setting] : state_.settings) kept_.settings[key] = setting.value;
    // PackageKit keeps the downloads and installs; the agent keeps what only it knows.
    kept_.actions.clear();
    for (const auto& action : state_.history) {
        if (action.type != "download" && action.type != "install") kept_.actions.push_back(action);
    }
    while (kept_.actions.size() > update_service::kMaxHistory) kept_.actions.erase(kept_.actions.begin());
    std::string error;
    // A failed write is logged and the request still succeeds. kept_ holds the full records, so
    // the next save tries again with everything.
    if (!writeKeptRecords(recordsFile_, kept_, error))
        Logger::getDefaultInstance()->logLevel4("PackageKit update service: " + error);
}

// Starts a check when its time has come. A default time point from nextCheck() means that none is
// planned, and a check already running is not doubled.
void PackageKitService::autoCheckIfDue() {
    const auto due = state_.nextCheck();
    if (state_.checking || due == update_service::Clock::time_point{} || state_.now() < due) return;
    try {
        // Set before beginCheck(), so that if it throws, endCheck() closes a check that counts as
        // running. There is no request to answer here, so the failure is reported through
        // endCheck() and goes no further.
        state_.checking = true;
        state_.checkProgress = 0;
        beginCheck();
        pending_.push_back(update_service::checkProgressEvent(0));
    } catch (const ServiceError& error) {
        endCheck("failed", error.what());
    }
}

}  // namespace packagekit_service

namespace {

// Guards the pointer below, not the service, which has its own mutex.
std::mutex gServiceMutex;
std::unique_ptr<packagekit_service::PackageKitService> gService;

}  // namespace

void startPackageKitUpdateService(const std::string& stateFolder) {
    std::lock_guard<std::mutex> lock(gServiceMutex);
    // A second start while the service runs does nothing, and its state folder is ignored.
    if (gService) return;
    gService = std::make_unique<packagekit_service::PackageKitService>(stateFolder);
    gService->start();
}

// The service is moved out under the lock and stopped after it is released, because stopping waits
// for running requests and for the D-Bus thread. A second call finds an empty pointer and returns.
void stopPackageKitUpdateService() {
    std::unique_ptr<packagekit_service::PackageKitService> service;
    {
        std::lock_guard<std::mutex> lock(gServiceMutex);
        service = std::move(gService);
    }
    if (service) service->stop();
}
