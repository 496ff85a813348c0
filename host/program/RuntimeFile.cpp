// The agent's files under a POSIX write lock (fcntl), which readers can test without taking it: F_GETLK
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

// Length 0 from offset 0 means up to the end of the file however far it grows, so the lock covers
// an empty file and stays whole while publish truncates and rewrites the record.
struct flock wholeFile(short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    return lock;
}

// The 64-bit FNV-1a hash. Its value becomes part of file names that other processes must work out
// alike, so it has to stay stable between builds. The unsigned byte matters: a signed char of 0x80
// or more would be sign-extended and change the result.
uint64_t fnv1a(const std::string& text) {
    uint64_t hash = 14695981039346656037ull;
    for (unsigned char byte : text) {
        hash ^= byte;
        hash *= 1099511628211ull;
    }
    return hash;
}

// Device and inode together identify a file. A name that is gone, or now belongs to a new file or
// a symbolic link, gives false.
bool stillNamed(int fd, const agenthost::PrivateFolder& folder, const std::string& name) {
    struct stat open {
    }, named{};
    return ::fstat(fd, &open) == 0 &&
           ::fstatat(folder.descriptor(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

// A regular file, opened without waiting: anything else under the name is no agent's file.
bool isRegularFile(int fd) {
    struct stat status {};
    return ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
}

// Parses what publish writes: address, process id and, when there is a trailer, the runtime
// folder, each ended by a newline. Missing parts keep their defaults, so a file caught between
// truncation and writing yields an empty record instead of an error.
RunningAgent readRecord(int fd) {
    RunningAgent agent;
    std::string text;
    char buffer[256];
    for (off_t offset = 0;;) {
        const ssize_t count = ::pread(fd, buffer, sizeof buffer, offset);
        if (count <= 0) break;
        text.append(buffer, static_cast<size_t>(count));
        offset += count;
        // Bounds what a foreign or damaged file can make us read: the loop ends once the text
        // passes 4096 bytes, so it holds at most 4352.
        if (text.size() > 4096) break;
    }
    const auto firstEnd = text.find('\n');
    if (firstEnd == std::string::npos) return agent;
    agent.address = text.substr(0, firstEnd);
    agent.pid = static_cast<pid_t>(std::strtol(text.c_str() + firstEnd + 1, nullptr, 10));
    const auto secondEnd = text.find('\n', firstEnd + 1);
    if (secondEnd != std::string::npos) {
        const auto thirdEnd = text.find('\n', secondEnd + 1);
        // The folder counts only with its closing newline, so a path cut short is not taken for a
        // whole one.
        if (thirdEnd != std::string::npos)
            agent.runtimeDirectory = text.substr(secondEnd + 1, thirdEnd - secondEnd - 1);
    }
    return agent;
}

}  // namespace

// A fixed name is enough because this file lies in the configuration folder itself. The files in
// the runtime folder carry a hash, since agents with different configuration folders may share
// that one.
const char* const kAgentLockName = "agent.lock";

namespace {

// agent-<16 hex digits naming the configuration folder><suffix>.
std::string agentFileName(const std::string& configDirectory, const char* suffix) {
    std::error_code error;
    // Resolves links and dots, so that different spellings of one folder give the same name; parts
    // that do not exist yet are allowed.
    std::filesystem::path folder = std::filesystem::weakly_canonical(configDirectory, error);
    if (error) folder = std::filesystem::absolute(configDirectory, error).lexically_normal();
    // The longest result is 6 + 16 + 7 characters ("agent-", the digits, ".status") plus the
    // terminator, 30 in all, so 48 leaves room.
    char name[48];
    std::snprintf(name, sizeof name, "agent-%016" PRIx64 "%s", fnv1a(folder.string()), suffix);
    return name;
}

}  // namespace

std::string runtimeFileName(const std::string& configDirectory) {
    return agentFileName(configDirectory, ".run");
}

std::string statusFileName(const std::string& configDirectory) {
    return agentFileName(configDirectory, ".status");
}

std::optional<std::string> readStatusFile(const agenthost::PrivateFolder& folder, const std::string& name) {
    const int fd = folder.openFile(name, O_RDONLY | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    std::string text;
    if (isRegularFile(fd)) {
        char buffer[1024];
        for (ssize_t count; text.size() < 8192 && (count = ::read(fd, buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<size_t>(count));
    }
    ::close(fd);
    // An empty file counts as no status, while a lone newline gives an empty line.
    if (text.empty()) return std::nullopt;
    if (text.back() == '\n') text.pop_back();
    return text;
}

// For processes other than the holder: F_GETLK does not report the caller's own lock, and closing
// any descriptor of a file drops all POSIX locks the process has on it. A file left behind without
// a lock gives nullopt, whatever it says.
std::optional<RunningAgent> findRunningAgent(const agenthost::PrivateFolder& folder,
                                             const std::string& name) {
    const int fd = folder.openFile(name, O_RDONLY | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    if (!isRegularFile(fd)) {
        ::close(fd);
        return std::nullopt;
    }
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

// Fills other when another process holds the lock and error when the claim fails. The folder must
// not be null.
RuntimeFile::Claim RuntimeFile::claim(std::shared_ptr<const agenthost::PrivateFolder> folder,
                                      const std::string& name, RunningAgent& other, std::string& error) {
    const std::string path = folder->pathOf(name);
    for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
        // Opened for writing because fcntl grants a write lock only on a writable descriptor.
        // There is no O_TRUNC, since the file may hold the record of a running agent.
        const int fd = folder->openFile(name, O_RDWR | O_CREAT | O_NONBLOCK);
        if (fd < 0 || !isRegularFile(fd)) {
            error = "cannot open " + path + ": " + (fd < 0 ? std::strerror(errno) : "not a regular file");
            if (fd >= 0) ::close(fd);
            return Claim::Failed;
        }
        struct flock lock = wholeFile(F_WRLCK);
        if (::fcntl(fd, F_SETLK, &lock) != 0) {
            // Saved at once, because the calls below may overwrite errno. POSIX lets a lock
            // conflict be reported as either of the two values tested.
            const int cause = errno;
            if (cause == EAGAIN || cause == EACCES) {
                other = readRecord(fd);
                struct flock probe = wholeFile(F_WRLCK);
                // The holder may have let go since the refusal; then the process id read from the
                // record stands.
                if (::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK) other.pid = probe.l_pid;
                ::close(fd);
                return Claim::HeldByAnother;
            }
            ::close(fd);
            error = "cannot lock " + path + ": " + std::strerror(cause);
            return Claim::Failed;
        }
        if (!stillNamed(fd, *folder, name)) {
            ::close(fd);
            continue;
        }
        // The members are set before publish, which writes through fd_ and names the file in its
        // errors, and which release needs to clean up after. Until here folder must stay unmoved,
        // because another round would use it again.
        folder_ = std::move(folder);
        name_ = name;
        fd_ = fd;
        // Whatever a crashed agent left is no longer true: until it serves, the file names no address.
        if (!publish("", error)) {
            release();
            return Claim::Failed;
        }
        return Claim::Claimed;
    }
    error = path + " kept changing hands";
    return Claim::Failed;
}

bool RuntimeFile::publish(const std::string& address, std::string& error) {
    const std::string record = address + "\n" + std::to_string(::getpid()) + "\n" + trailer_;
    // Truncating first keeps the tail of a longer old record from surviving behind a shorter one.
    // The lock belongs to the file and not to its contents, so it is held throughout.
    if (::ftruncate(fd_, 0) != 0 ||
        ::pwrite(fd_, record.data(), record.size(), 0) != static_cast<ssize_t>(record.size())) {
        error = "cannot write " + folder_->pathOf(name_) + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

void RuntimeFile::release() {
    if (fd_ < 0) return;
    ::unlinkat(folder_->descriptor(), name_.c_str(), 0);
    ::close(fd_);
    fd_ = -1;
    folder_.reset();
}

RuntimeFile::Claim AgentFiles::claim(std::shared_ptr<const agenthost::PrivateFolder> configFolder,
                                     std::shared_ptr<const agenthost::PrivateFolder> runtimeFolder,
                                     const std::string& configDirectory, RunningAgent& other,
                                     std::string& error) {
    // The lock names the runtime folder, so that --status finds the status file wherever it is.
    lock_.setTrailer(runtimeFolder->path() + "\n");
    // The trailer has to be set before this call, because a successful claim writes the first
    // record straight away.
    const RuntimeFile::Claim claim = lock_.claim(std::move(configFolder), kAgentLockName, other, error);
    if (claim != RuntimeFile::Claim::Claimed) return claim;
    // Kept only once the lock is ours: release removes the status file whenever this is set, and
    // after a refused claim that file would be the other agent's.
    runtimeFolder_ = runtimeFolder;
    statusName_ = statusFileName(configDirectory);
    // If this second claim fails, the lock on the configuration folder is still held until release
    // or destruction.
    return runtime_.claim(std::move(runtimeFolder), runtimeFileName(configDirectory), other, error);
}

bool AgentFiles::publishStatus(const std::string& line, std::string& error) {
    if (!runtimeFolder_) return false;
    // The line is written beside the status file and renamed over it, so a reader sees either the
    // old line or the new one, not a half-written one. Both names must lie in the same folder for
    // the rename to replace the file in one step.
    const std::string temporary = statusName_ + ".tmp";
    const int dir = runtimeFolder_->descriptor();
    const int fd = runtimeFolder_->openFile(temporary, O_WRONLY | O_CREAT | O_TRUNC);
    const std::string text = line + "\n";
    bool written = fd >= 0 && isRegularFile(fd) &&
                   ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const int cause = errno;
    if (fd >= 0) ::close(fd);
    if (written) written = ::renameat(dir, temporary.c_str(), dir, statusName_.c_str()) == 0;
    if (!written) {
        error = "cannot write " + runtimeFolder_->pathOf(statusName_) + ": " +
                std::strerror(written ? errno : cause);
        ::unlinkat(dir, temporary.c_str(), 0);
    }
    return written;
}

bool AgentFiles::publish(const std::string& address, std::string& error) {
    const bool lockWritten = lock_.publish(address, error);
    // The runtime file is written even when the lock file could not be, and the result is true
    // only if both were. This is why publish stands first in the expression.
    return runtime_.publish(address, error) && lockWritten;
}

// The lock goes last. While it is held no other agent can get through claim on this configuration
// folder, so the status and runtime files removed here cannot be a successor's.
void AgentFiles::release() {
    if (runtimeFolder_) {
        ::unlinkat(runtimeFolder_->descriptor(), statusName_.c_str(), 0);
        runtimeFolder_.reset();
    }
    runtime_.release();
    lock_.release();
}
