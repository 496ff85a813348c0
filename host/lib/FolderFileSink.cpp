// Log lines written with one write each (O_APPEND), so a line is whole on disk when the call returns and
// nothing is lost when the process ends abruptly. A file that cannot be opened again after a rotation
// sends the lines that follow to standard error rather than losing them.
#include "FolderFileSink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace agenthost {
namespace {

// The descriptor of name opened for appending: a regular file only (opened without waiting, so a FIFO
// cannot hold the caller), the user's own, mode 0600. -1 with why filled otherwise.
int openForAppend(const PrivateFolder& folder, const std::string& name, int extraFlags, std::size_t& size,
                  std::string& why) {
    const int fd = folder.openFile(name, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | extraFlags);
    if (fd < 0) {
        why = std::strerror(errno);
        return -1;
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        why = "not a regular file";
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, O_WRONLY | O_APPEND);
    if ((status.st_mode & 07777) != 0600) ::fchmod(fd, 0600);
    size = static_cast<std::size_t>(status.st_size);
    return fd;
}

bool writeAll(int fd, const char* data, std::size_t length) {
    while (length > 0) {
        const ssize_t written = ::write(fd, data, length);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += written;
        length -= static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace

std::shared_ptr<FolderFileSink> FolderFileSink::open(std::shared_ptr<const PrivateFolder> folder,
                                                     const std::string& name, std::size_t maxFileBytes,
                                                     std::size_t keptFiles, std::string& why) {
    std::size_t size = 0;
    const int fd = openForAppend(*folder, name, 0, size, why);
    if (fd < 0) return nullptr;
    return std::shared_ptr<FolderFileSink>(
        new FolderFileSink(std::move(folder), name, maxFileBytes, keptFiles, fd, size));
}

FolderFileSink::FolderFileSink(std::shared_ptr<const PrivateFolder> folder, std::string name,
                               std::size_t maxFileBytes, std::size_t keptFiles, int fd, std::size_t size)
    : folder_(std::move(folder)),
      name_(std::move(name)),
      maxFileBytes_(maxFileBytes),
      keptFiles_(keptFiles),
      fd_(fd),
      size_(size) {}

FolderFileSink::~FolderFileSink() {
    if (fd_ >= 0) ::close(fd_);
}

std::string FolderFileSink::partName(const std::string& name, std::size_t part) {
    if (part == 0) return name;
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return name + "." + std::to_string(part);
    return name.substr(0, dot) + "." + std::to_string(part) + name.substr(dot);
}

void FolderFileSink::sink_it_(const spdlog::details::log_msg& message) {
    spdlog::memory_buf_t line;
    formatter_->format(message, line);
    // A part holds at least one line, however long.
    if (size_ > 0 && size_ + line.size() > maxFileBytes_) rotate();
    if (fd_ < 0 || !writeAll(fd_, line.data(), line.size())) {
        (void)!::write(STDERR_FILENO, line.data(), line.size());
        return;
    }
    size_ += line.size();
}

void FolderFileSink::rotate() {
    ::close(fd_);
    fd_ = -1;
    const int folder = folder_->descriptor();
    // The part past the kept count is replaced by the one below it, and so on down to the file itself.
    for (std::size_t part = keptFiles_; part > 0; --part) {
        ::renameat(folder, partName(name_, part - 1).c_str(), folder, partName(name_, part).c_str());
    }
    std::string why;
    // Truncated in case the file could not be moved away: the size bound holds either way.
    fd_ = openForAppend(*folder_, name_, O_TRUNC, size_, why);
    if (fd_ < 0) {
        std::fprintf(stderr, "agenthost: cannot open log file %s again after its rotation (%s)\n",
                     folder_->pathOf(name_).c_str(), why.c_str());
    }
}

}  // namespace agenthost
