// The journal's sink: each line goes to the systemd journal through sd_journal_send, its level as the
// entry's PRIORITY and the logger's name as PSERVER_LOGGER, so that `journalctl --user -u pserver-agent
// -p warning` or `PSERVER_LOGGER=pserver` picks the lines an administrator looks for. The journal
// stamps each entry itself, so the line carries no timestamp. sd_journal_send may be called from any
// thread at once; spdlog's base sink takes its mutex around every call all the same.
#pragma once

#include <mutex>

#include <spdlog/sinks/base_sink.h>

namespace agenthost {

class JournalSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    // syslog's priority for a level: error 3, warning 4, info 6, debug (and trace) 7.
    static int priorityOf(spdlog::level::level_enum level);

  protected:
    void sink_it_(const spdlog::details::log_msg& message) override;
    void flush_() override {}
};

// Whether standard error is the stream JOURNAL_STREAM ("<device>:<inode>") names.
bool standardErrorIsJournalStream();

}  // namespace agenthost
