// The log file sink: appends lines to one file below a checked folder and rotates it by size (NAME.log
// becomes NAME.1.log, the older parts move up by one, the part past the kept count is dropped). The file
// is opened and renamed only through the folder's descriptor, with O_NOFOLLOW, so a link planted under a
// log's name is never written through. spdlog's base sink takes its mutex around every call.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/sinks/base_sink.h>

#include "PrivateFolder.h"

namespace agenthost {

class FolderFileSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    // Opens (or creates, 0600) name in folder for appending; null with why filled when it cannot be
    // opened or is not a regular file.
    static std::shared_ptr<FolderFileSink> open(std::shared_ptr<const PrivateFolder> folder,
                                                const std::string& name, std::size_t maxFileBytes,
                                                std::size_t keptFiles, std::string& why);
    ~FolderFileSink() override;

    // NAME.log for part 0, NAME.<part>.log for the older ones.
    static std::string partName(const std::string& name, std::size_t part);

  protected:
    void sink_it_(const spdlog::details::log_msg& message) override;
    void flush_() override {}

  private:
    FolderFileSink(std::shared_ptr<const PrivateFolder> folder, std::string name, std::size_t maxFileBytes,
                   std::size_t keptFiles, int fd, std::size_t size);
    void rotate();

    const std::shared_ptr<const PrivateFolder> folder_;
    const std::string name_;
    const std::size_t maxFileBytes_;
    const std::size_t keptFiles_;
    int fd_;
    std::size_t size_;
};

}  // namespace agenthost
