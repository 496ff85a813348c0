// The folder test and the opening of files below a checked folder. A folder passes when it is a folder
// (reached through no symbolic link of another account), belongs to the effective user and has neither
// the group's nor others' write bit: a shared folder such as /tmp (1777) fails, as does anything another
// account made. Missing levels are made 0700, as the XDG rules ask of the folders an application makes.
#include "PrivateFolder.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace agenthost {
namespace {

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

// "nobody (uid 65534)", or "uid 65534" for a number without a name.
std::string userText(uid_t uid) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    const std::string number = "uid " + std::to_string(uid);
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_name == nullptr)
        return number;
    return std::string(found->pw_name) + " (" + number + ")";
}

std::string modeText(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Makes every missing level of path with mode 0700. The first failure other than an existing level ends
// the walk; its errno is returned (0 when every level exists).
int makeLevels(const std::string& path) {
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string level = path.substr(0, slash);
        if (!level.empty() && ::mkdir(level.c_str(), kFolderMode) != 0 && errno != EEXIST) return errno;
        if (slash == std::string::npos) return 0;
    }
}

}  // namespace

std::shared_ptr<const PrivateFolder> PrivateFolder::open(const std::string& path, bool make,
                                                         std::string& why) {
    if (path.empty()) {
        why = "it has no name";
        return nullptr;
    }
    const int notMade = make ? makeLevels(path) : 0;
    const uid_t self = ::geteuid();
    struct stat link {};
    if (::lstat(path.c_str(), &link) != 0) {
        if (notMade != 0) {
            why = std::string("it cannot be made: ") + std::strerror(notMade);
        } else {
            why = errno == ENOENT ? "it does not exist"
                                  : std::string("it cannot be read: ") + std::strerror(errno);
        }
        return nullptr;
    }
    if (S_ISLNK(link.st_mode) && link.st_uid != self) {
        why = "it is a symbolic link that belongs to " + userText(link.st_uid);
        return nullptr;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        why = errno == ENOTDIR ? "it is not a folder"
                               : std::string("it cannot be opened: ") + std::strerror(errno);
        return nullptr;
    }
    struct stat folder {};
    std::string refusal;
    if (::fstat(fd, &folder) != 0) {
        refusal = std::string("it cannot be read: ") + std::strerror(errno);
    } else if (!S_ISDIR(folder.st_mode)) {
        refusal = "it is not a folder";
    } else if (folder.st_uid != self) {
        refusal = "it belongs to " + userText(folder.st_uid) + ", not to " + userText(self);
    } else if ((folder.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        refusal = "others than its owner may write in it (mode " + modeText(folder.st_mode) + ")";
    }
    if (!refusal.empty()) {
        ::close(fd);
        why = refusal;
        return nullptr;
    }
    return std::shared_ptr<const PrivateFolder>(new PrivateFolder(fd, path));
}

PrivateFolder::~PrivateFolder() {
    ::close(fd_);
}

std::string PrivateFolder::pathOf(const std::string& name) const {
    if (!path_.empty() && path_.back() == '/') return path_ + name;
    return path_ + "/" + name;
}

int PrivateFolder::openFile(const std::string& name, int flags) const {
    if (name.empty() || name.find('/') != std::string::npos) {
        errno = EINVAL;
        return -1;
    }
    return ::openat(fd_, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, kFileMode);
}

}  // namespace agenthost
