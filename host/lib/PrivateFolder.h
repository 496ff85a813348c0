// A folder of the agent's user's own, held open: it belongs to the effective user and neither its group
// nor others may write it, so nothing in it was put there by another account. Every file the agent
// writes is opened below the descriptor that was checked (openat, O_NOFOLLOW), so a folder renamed or
// replaced after the check, or a symbolic link planted in it, never redirects a write. Host side only;
// an object is immutable once open and may be shared by threads.
#pragma once

#include <memory>
#include <string>

#include "AgentHostApi.h"

namespace agenthost {

class AGENTHOST_API PrivateFolder {
  public:
    // Opens the folder at path; with make, every missing level is made first, with mode 0700. A symbolic
    // link is followed only when it is the user's own. Null
    // when the folder is missing (without make), cannot be opened or fails the test; why then says
    // which, in words that follow the folder's name ("belongs to uid 65534, not to uid 1000").
    static std::shared_ptr<const PrivateFolder> open(const std::string& path, bool make, std::string& why);

    ~PrivateFolder();
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;

    int descriptor() const { return fd_; }
    const std::string& path() const { return path_; }
    // path/name, for messages.
    std::string pathOf(const std::string& name) const;

    // Opens the file name in this folder with flags | O_NOFOLLOW | O_CLOEXEC; a file it creates gets mode
    // 0600. name must be a plain name (no '/'). -1 with errno set on failure (ELOOP for a link).
    int openFile(const std::string& name, int flags) const;

  private:
    PrivateFolder(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

    int fd_;
    std::string path_;
};

}  // namespace agenthost
