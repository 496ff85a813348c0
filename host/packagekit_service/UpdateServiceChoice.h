// Which update service the agent runs on its bus: PackageKit's (the machine's real updates) or the
// sample service (made-up ones, for demonstrations). Called from the agent's main thread.
#pragma once

#include <string>

enum class UpdateServiceKind { Auto, PackageKit, Sample, None };

// The running service; stop ends it (and is what its destructor does).
class UpdateServiceRun {
  public:
    UpdateServiceRun() = default;
    explicit UpdateServiceRun(UpdateServiceKind running) : running_(running) {}
    UpdateServiceRun(UpdateServiceRun&& other) noexcept : running_(other.running_) {
        other.running_ = UpdateServiceKind::None;
    }
    UpdateServiceRun& operator=(UpdateServiceRun&&) = delete;
    ~UpdateServiceRun() { stop(); }
    void stop();
    UpdateServiceKind running() const { return running_; }

  private:
    UpdateServiceKind running_ = UpdateServiceKind::None;
};

// Starts the chosen service: auto takes PackageKit when it answers on the system bus or can be
// activated there, else the sample service. One line of agent.log says which runs and why. stateFolder
// is where the PackageKit service keeps the agent's records.
UpdateServiceRun startUpdateService(UpdateServiceKind wanted, const std::string& stateFolder);
