// The one source of the server's counts, guarded by a mutex held while it is called, so that a source
// withdrawn at stop (when its plug-in is about to unload) is never called afterwards.
#include "ServerStatus.h"

#include <mutex>

namespace {

struct Board {
    std::mutex mutex;
    std::function<ServerCounts()> source;
};

// Never destroyed: a plug-in may withdraw its source late in process exit.
Board& board() {
    static Board* instance = new Board;
    return *instance;
}

}  // namespace

void ServerStatus::setSource(std::function<ServerCounts()> source) {
    Board& status = board();
    std::lock_guard<std::mutex> lock(status.mutex);
    status.source = std::move(source);
}

std::optional<ServerCounts> ServerStatus::read() {
    Board& status = board();
    std::lock_guard<std::mutex> lock(status.mutex);
    if (!status.source) return std::nullopt;
    return status.source();
}
