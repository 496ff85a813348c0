// The runtime file under a POSIX write lock (fcntl), which readers can test without taking it: F_GETLK
// names the holder without locking, so a reader never stands in an agent's way. The holder removes the
// file before it closes it, so a process that opened the old file just before the removal and then got
// its lock checks that its descriptor still is the file of that name, and tries again when it is not.
#include "RuntimeFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace {

// Each round is lost only to a removal between open and lock; a few settle any race.
constexpr int kClaimAttempts = 5;

struct flock wholeFile(short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    return lock;
}

uint64_t fnv1a(const std::string& text) {
    uint64_t hash = 14695981039346656037ull;
    for (unsigned char byte : text) {
        hash ^= byte;
        hash *= 1099511628211ull;
    }
    return hash;
}

bool stillNamed(int fd, const std::string& path) {
    struct stat open {
    }, named{};
    return ::fstat(fd, &open) == 0 && ::stat(path.c_str(), &named) == 0 && open.st_dev == named.st_dev &&
           open.st_ino == named.st_ino;
}

RunningAgent readRecord(int fd) {
    RunningAgent agent;
    std::string text;
    char buffer[256];
    for (off_t offset = 0;;) {
        const ssize_t count = ::pread(fd, buffer, sizeof buffer, offset);
        if (count <= 0) break;
        text.append(buffer, static_cast<size_t>(count));
        offset += count;
        if (text.size() > 4096) break;
    }
    const auto firstEnd = text.find('\n');
    if (firstEnd == std::string::npos) return agent;
    agent.address = text.substr(0, firstEnd);
    agent.pid = static_cast<pid_t>(std::strtol(text.c_str() + firstEnd + 1, nullptr, 10));
    return agent;
}

}  // namespace

std::string runtimeFilePath(const std::string& runtimeDirectory, const std::string& configDirectory) {
    std::error_code error;
    std::filesystem::path folder = std::filesystem::weakly_canonical(configDirectory, error);
    if (error) folder = std::filesystem::absolute(configDirectory, error).lexically_normal();
    char name[32];
    std::snprintf(name, sizeof name, "agent-%016" PRIx64 ".run", fnv1a(folder.string()));
    return (std::filesystem::path(runtimeDirectory) / name).string();
}

std::optional<RunningAgent> findRunningAgent(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::optional<RunningAgent> found;
    struct flock probe = wholeFile(F_WRLCK);
    if (::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK) {
        found = readRecord(fd);
        // The kernel's word on who holds it stands over the file's text.
        found->pid = probe.l_pid;
    }
    ::close(fd);
    return found;
}

RuntimeFile::~RuntimeFile() {
    release();
}

RuntimeFile::Claim RuntimeFile::claim(const std::string& path, RunningAgent& other, std::string& error) {
    for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) {
            error = "cannot open the runtime file " + path + ": " + std::strerror(errno);
            return Claim::Failed;
        }
        struct flock lock = wholeFile(F_WRLCK);
        if (::fcntl(fd, F_SETLK, &lock) != 0) {
            const int cause = errno;
            if (cause == EAGAIN || cause == EACCES) {
                other = readRecord(fd);
                struct flock probe = wholeFile(F_WRLCK);
                if (::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK) other.pid = probe.l_pid;
                ::close(fd);
                return Claim::HeldByAnother;
            }
            ::close(fd);
            error = "cannot lock the runtime file " + path + ": " + std::strerror(cause);
            return Claim::Failed;
        }
        if (!stillNamed(fd, path)) {
            ::close(fd);
            continue;
        }
        path_ = path;
        fd_ = fd;
        // Whatever a crashed agent left is no longer true: until it serves, the file names no address.
        if (!publish("", error)) {
            release();
            return Claim::Failed;
        }
        return Claim::Claimed;
    }
    error = "the runtime file " + path + " kept changing hands";
    return Claim::Failed;
}

bool RuntimeFile::publish(const std::string& address, std::string& error) {
    const std::string record = address + "\n" + std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd_, 0) != 0 ||
        ::pwrite(fd_, record.data(), record.size(), 0) != static_cast<ssize_t>(record.size())) {
        error = "cannot write the runtime file " + path_ + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

void RuntimeFile::release() {
    if (fd_ < 0) return;
    ::unlink(path_.c_str());
    ::close(fd_);
    fd_ = -1;
}
