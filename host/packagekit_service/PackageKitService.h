// The PackageKit service's inside: its state (the shared ServiceState plus the transactions running on
// PackageKit), the D-Bus thread that takes PackageKit's signals, and the handlers that start
// transactions. One mutex serialises requests, signals and every use of the sd-bus connection; replies
// and events are sent while it is held, so that events leave in the order the state changed.
#pragma once

#include <systemd/sd-bus.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "IMessageSink.h"
#include "KeptRecords.h"
#include "PackageKitBus.h"
#include "ServiceOperations.h"
#include "ServiceState.h"

namespace packagekit_service {

using update_service::ItemState;
using update_service::OperationCall;
using update_service::ServiceEvent;
using update_service::ServiceState;
using update_service::UpdateItem;

// One PackageKit transaction the service started and waits on.
struct Transaction {
    enum class Kind { Refresh, GetUpdates, UpdateDetail, Details, Download, Install, AcceptEula, History };
    Kind kind = Kind::Refresh;
    std::string path;
    std::string itemId;                       // the update it works on, if any
    ItemState before = ItemState::Available;  // where that update goes back to when it fails
    sd_bus_slot* slot = nullptr;              // the match on the transaction's signals
    bool superseded = false;                  // paused or cancelled by the page: its end says nothing
    bool ended = false;
    uint32_t errorCode = 0;
    std::string errorDetails;                     // PackageKit's own words
    std::vector<update_service::Action> history;  // GetOldTransactions' entries
};

// The licence a transaction asked for, until it is accepted or declined.
struct PendingLicence {
    std::string eulaId;
    std::string packageId;
    std::string vendor;
    std::string text;
    std::string itemId;
};

class PackageKitService : public IMessageSink {
  public:
    explicit PackageKitService(std::string stateFolder);
    ~PackageKitService() override;

    void start();
    void stop();
    void receive(std::shared_ptr<LocalMessage> message) override;

    // Handlers of the operations that PackageKit answers (PackageKitOperations.cpp).
    void checkForUpdates(OperationCall& call);
    void cancelCheckForUpdates(OperationCall& call);
    void setEulaStatus(OperationCall& call);
    void getEulaStatus(OperationCall& call);
    void startDownload(OperationCall& call);
    void pauseDownload(OperationCall& call);
    void resumeDownload(OperationCall& call);
    void cancelDownload(OperationCall& call);
    void install(OperationCall& call);
    void downloadAndInstall(OperationCall& call);
    void rollback(OperationCall& call);
    void refreshHistory();

  private:
    friend struct SignalReader;
    // The D-Bus thread: waits on the connection and the wake-up descriptor, then takes signals.
    void run();
    bool connect();
    void connectionLost(const std::string& why);
    void packageKitGone(const std::string& why);
    void wake();
    // Starts a transaction of kind calling method; throws ServiceError when PackageKit cannot be reached.
    Transaction& begin(Transaction::Kind kind, const std::string& itemId, const char* method,
                       const Arguments& arguments);
    void cancelTransaction(Transaction& transaction);
    Transaction* transactionOf(const std::string& itemId);
    Transaction* checkTransaction();
    void beginDownload(UpdateItem& item, std::vector<ServiceEvent>& events);
    void beginInstall(UpdateItem& item, std::vector<ServiceEvent>& events);
    // The check's next step after one ended; the check fails with its words when one cannot start.
    void continueCheck(Transaction::Kind finished);
    void endCheck(const std::string& result, const std::string& details);
    void beginCheck();
    bool cancelledCheckEnding();
    void applyFoundUpdates();
    void failItem(UpdateItem& item, ItemState back, const std::string& notice, int statusCode);
    UpdateItem* item(const std::string& id);
    void saveRecords();
    void autoCheckIfDue();

    // Signal handling (TransactionSignals.cpp).
    static int onTransactionSignal(sd_bus_message* message, void* self, sd_bus_error* error);
    static int onNameOwnerChanged(sd_bus_message* message, void* self, sd_bus_error* error);
    void transactionSignal(sd_bus_message* message);
    void progress(Transaction& transaction, uint32_t percent);
    void waitingForAuthorisation(Transaction& transaction);
    void finished(Transaction& transaction, uint32_t exit);

    const std::string recordsFile_;
    std::mutex mutex_;
    ServiceState state_;
    update_service::OperationHandlers handlers_;
    KeptRecords kept_;
    sd_bus* bus_ = nullptr;
    sd_bus_slot* ownerSlot_ = nullptr;
    std::string owner_;  // PackageKit's unique name on the bus; empty while it is away
    std::string busProblem_;
    std::map<std::string, Transaction> transactions_;  // by object path
    std::optional<PendingLicence> licence_;
    // What a check has found so far, by package id.
    std::map<std::string, UpdateItem> found_;
    int checkBase_ = 0, checkSpan_ = 0;
    // A check asked for while a cancelled one still ends on PackageKit: it starts once that one ended,
    // for a refresh that meets a cancel under way fails.
    bool checkWaiting_ = false;
    std::vector<ServiceEvent> pending_;  // events of signals, published when the mutex's holder is done
    int wakeFd_ = -1;
    bool stopping_ = false;
    std::thread thread_;
};

// The update text, summary and severity a signal carries, on the update it names.
void applyUpdateDetail(UpdateItem& item, const std::vector<std::string>& updates, uint32_t restart,
                       const std::string& updateText, const std::string& changelog,
                       const std::string& issued);

}  // namespace packagekit_service
