// The status line and its reporter thread. The service manager heard "Serving ADDRESS" with READY=1, so
// the reporter tells it only a line that differs from the last one told; the status file is written at
// once, so that --status has a line as soon as the agent serves.
#include "StatusReport.h"

#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "Logger.h"
#include "ServiceNotifier.h"

std::string statusLine(const std::string& address, const std::optional<ServerCounts>& counts) {
    std::string line = "Serving " + address;
    if (!counts) return line;
    // One format rather than a chain of short literals, which the optimiser cuts into pieces that read
    // as misspelt words in the binary.
    char text[320];
    std::snprintf(text, sizeof text,
                  "; connections %" PRId64 ", web sockets %" PRId64 ", requests served %" PRId64
                  "; refused: access list %" PRId64 ", another account %" PRId64 ", Referer %" PRId64
                  ", Origin %" PRId64 ", too large %" PRId64,
                  counts->connections, counts->webSockets, counts->requestsServed, counts->refusedAccessList,
                  counts->refusedCaller, counts->refusedReferer, counts->refusedOrigin,
                  counts->refusedTooLarge);
    return line + text;
}

void StatusReporter::start(const std::string& address, AgentFiles& files) {
    thread_ = std::jthread([address, &files](std::stop_token stop) {
        std::mutex mutex;
        std::condition_variable_any wake;
        std::string told = "Serving " + address;  // what READY=1 carried
        std::string written;
        std::string error;
        bool complained = false;  // a status file that cannot be written is told once, not every interval
        for (;;) {
            const std::string line = statusLine(address, ServerStatus::read());
            if (line != written) {
                if (files.publishStatus(line, error)) {
                    written = line;
                } else if (!complained) {
                    Logger::getDefaultInstance()->logLevel4("pserver-agent: " + error);
                    complained = true;
                }
            }
            if (line != told) {
                notifyStatus(line);
                told = line;
            }
            std::unique_lock<std::mutex> lock(mutex);
            if (wake.wait_for(lock, stop, kStatusInterval, [] { return false; })) break;
            if (stop.stop_requested()) break;
        }
    });
}

void StatusReporter::stop() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
}
