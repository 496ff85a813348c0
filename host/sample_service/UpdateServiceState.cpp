// The sample update service without the bus: its handlers over the shared request rules, and one timer
// tick. Called under the bus side's mutex, never concurrently.
#include "UpdateServiceState.h"

#include "OperationHandlers.h"
#include "SampleSettings.h"
#include "ServiceProgress.h"
#include "ServiceSeed.h"

namespace sample_service {

UpdateServiceState::UpdateServiceState(std::function<std::string()> newSessionId,
                                       std::function<Clock::time_point()> now)
    : state_(std::move(newSessionId), std::move(now), seedItems(), sampleSettings()) {
    state_.history = seedHistory(state_.now());
    state_.nextActionId = static_cast<int64_t>(state_.history.size()) + 1;
}

ServiceReply UpdateServiceState::handle(const std::string& operation, const std::string& requestXml,
                                        std::vector<ServiceEvent>& events) {
    return handleRequest(handlers::sampleHandlers(), state_, operation, requestXml, events);
}

// Events go straight into the caller's list, without the holding buffer that handle uses.
void UpdateServiceState::advance(std::vector<ServiceEvent>& events) {
    advanceOneTick(state_, events);
}

}  // namespace sample_service
