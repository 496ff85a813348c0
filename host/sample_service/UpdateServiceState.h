// The sample update service without the bus: handle answers one request document for an operation of
// the table (ServiceOperations.h), advance moves running work on by one timer tick. Replies and events
// come back as XML texts for the bus side to send.
// Not thread-safe: the bus side (SampleUpdateService.cpp) serialises every call under one mutex.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "SampleDurations.h"
#include "ServiceError.h"
#include "ServiceOperations.h"
#include "ServiceRecords.h"
#include "ServiceState.h"

namespace sample_service {

class UpdateServiceState {
  public:
    using Clock = update_service::Clock;
    // newSessionId makes the identifier handed out by init; now gives the time stamps.
    UpdateServiceState(std::function<std::string()> newSessionId, std::function<Clock::time_point()> now);

    // Answers one request document for the operation; events caused by it are appended to events.
    ServiceReply handle(const std::string& operation, const std::string& requestXml,
                        std::vector<ServiceEvent>& events);
    // Moves the running check, downloads and installs on by one tick.
    void advance(std::vector<ServiceEvent>& events);

  private:
    ServiceState state_;
};

}  // namespace sample_service
