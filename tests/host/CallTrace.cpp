// Linked into a test build of the store's child process only: fsync, fdatasync, rename and renameat
// defined in the executable come before the C library's for every caller, libagenthost included. Each
// call is passed on to the next definition and, when PSERVER_CALL_TRACE names a file, appended to it as
// one line: "fsync PATH" (the path the descriptor is open on) or "rename FROM TO" (a name below a
// folder's descriptor written as that folder's path and the name), with its result.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

template <typename Function>
Function next(const char* name) {
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

std::string pathOf(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[4096];
    const ssize_t length = ::readlink(link, target, sizeof target - 1);
    return length < 0 ? "?" : std::string(target, static_cast<size_t>(length));
}

void record(const std::string& line, int result) {
    const char* file = std::getenv("PSERVER_CALL_TRACE");
    if (file == nullptr) return;
    const int savedErrno = errno;
    const int fd = ::open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        const std::string text = line + " -> " + std::to_string(result) + "\n";
        [[maybe_unused]] const ssize_t written = ::write(fd, text.data(), text.size());
        ::close(fd);
    }
    errno = savedErrno;
}

}  // namespace

extern "C" {

int fsync(int fd) {
    static const auto real = next<int (*)(int)>("fsync");
    const std::string path = pathOf(fd);
    const int result = real(fd);
    record("fsync " + path, result);
    return result;
}

int fdatasync(int fd) {
    static const auto real = next<int (*)(int)>("fdatasync");
    const std::string path = pathOf(fd);
    const int result = real(fd);
    record("fsync " + path, result);
    return result;
}

int rename(const char* from, const char* to) {
    static const auto real = next<int (*)(const char*, const char*)>("rename");
    const int result = real(from, to);
    record(std::string("rename ") + from + " " + to, result);
    return result;
}

int renameat(int fromFolder, const char* from, int toFolder, const char* to) {
    static const auto real = next<int (*)(int, const char*, int, const char*)>("renameat");
    const auto below = [](int folder, const char* name) {
        return name[0] == '/' || folder == AT_FDCWD ? std::string(name) : pathOf(folder) + "/" + name;
    };
    const std::string fromPath = below(fromFolder, from);
    const std::string toPath = below(toFolder, to);
    const int result = real(fromFolder, from, toFolder, to);
    record("rename " + fromPath + " " + toPath, result);
    return result;
}

}  // extern "C"
