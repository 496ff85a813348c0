// Lines to the journal through libsystemd. A line that the journal refuses (no journald, a full socket)
// is lost, as it would be on a stream the service manager no longer reads.
#include "JournalSink.h"

#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <systemd/sd-journal.h>

namespace agenthost {

int JournalSink::priorityOf(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::critical:
            return 2;
        case spdlog::level::err:
            return 3;
        case spdlog::level::warn:
            return 4;
        case spdlog::level::info:
            return 6;
        default:
            return 7;
    }
}

void JournalSink::sink_it_(const spdlog::details::log_msg& message) {
    const std::string name(message.logger_name.data(), message.logger_name.size());
    sd_journal_send("MESSAGE=%.*s", static_cast<int>(message.payload.size()), message.payload.data(),
                    "PRIORITY=%d", priorityOf(message.level), "PSERVER_LOGGER=%s", name.c_str(),
                    "SYSLOG_IDENTIFIER=pserver-agent", nullptr);
}

bool standardErrorIsJournalStream() {
    const char* value = std::getenv("JOURNAL_STREAM");
    if (value == nullptr) return false;
    uintmax_t device = 0;
    uintmax_t inode = 0;
    char rest = 0;
    if (std::sscanf(value, "%" SCNuMAX ":%" SCNuMAX "%c", &device, &inode, &rest) != 2) return false;
    struct stat status {};
    if (::fstat(2, &status) != 0) return false;
    return static_cast<uintmax_t>(status.st_dev) == device && static_cast<uintmax_t>(status.st_ino) == inode;
}

}  // namespace agenthost
