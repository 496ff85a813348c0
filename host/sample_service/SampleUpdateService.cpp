// The sample update service on the agent's bus: one sink subscribed to the target topic of every
// operation of its table (ServiceOperations.h), answering on each request's reply topic, and a timer
// thread that advances running work and publishes the resulting events under the service's event topic.
// One mutex serialises the state; replies and events are sent while it is held, so that events leave in
// the order the state changed (the bus never calls back into a sink from send).
#include "SampleUpdateService.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "BusPayload.h"
#include "IMessageSink.h"
#include "LocalMessage.h"
#include "Logger.h"
#include "MessageDispatcher.h"
#include "ServiceBus.h"
#include "UUId.h"
#include "UpdateServiceState.h"

namespace {

using sample_service::UpdateServiceState;
using update_service::ServiceEvent;

class SampleUpdateService : public IMessageSink {
  public:
    explicit SampleUpdateService(std::chrono::milliseconds tick)
        : tick_(tick),
          state_([] { return UUId().getValue(); }, [] { return UpdateServiceState::Clock::now(); }) {}

    ~SampleUpdateService() override { stop(); }

    void start() {
        update_service::subscribeOperations(this);
        timer_ = std::jthread([this](std::stop_token stop) { runTimer(stop); });
    }

    void stop() {
        // Unsubscribing waits for a request being answered; then the timer is the only one left.
        MessageDispatcher::getInstance()->unsubscribe(this, "");
        if (timer_.joinable()) {
            timer_.request_stop();
            wake_.notify_all();
            timer_.join();
        }
    }

    void receive(std::shared_ptr<LocalMessage> message) override {
        if (!message) return;
        if (message->getReplyTopic().empty()) {
            Logger::getDefaultInstance()->logLevel4("sample update service: request without reply topic on " +
                                                    message->getTargetTopic());
            return;
        }
        const std::optional<std::string> xml = update_service::payloadXml(message);

        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<ServiceEvent> events;
        const update_service::ServiceReply reply =
            state_.handle(update_service::operationOf(*message), xml.value_or(""), events);
        update_service::sendReply(*message, reply);
        update_service::publishEvents(events);
    }

  private:
    void runTimer(std::stop_token stop) {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stop.stop_requested()) {
            wake_.wait_for(lock, stop, tick_, [] { return false; });
            if (stop.stop_requested()) break;
            std::vector<ServiceEvent> events;
            state_.advance(events);
            update_service::publishEvents(events);
        }
    }

    const std::chrono::milliseconds tick_;
    std::mutex mutex_;
    std::condition_variable_any wake_;
    UpdateServiceState state_;
    std::jthread timer_;
};

std::mutex gServiceMutex;
std::unique_ptr<SampleUpdateService> gService;

}  // namespace

void startSampleUpdateService(std::chrono::milliseconds tick) {
    std::lock_guard<std::mutex> lock(gServiceMutex);
    if (gService) return;
    gService = std::make_unique<SampleUpdateService>(tick);
    gService->start();
}

void startSampleUpdateService() {
    startSampleUpdateService(std::chrono::milliseconds(sample_service::kTickMilliseconds));
}

void stopSampleUpdateService() {
    std::unique_ptr<SampleUpdateService> service;
    {
        std::lock_guard<std::mutex> lock(gServiceMutex);
        service = std::move(gService);
    }
    if (service) service->stop();
}
