// URI to path mapping, the path checks every file operation goes through, and the containment test
// that keeps requests inside the document root even across symbolic links. Any thread; the only state
// is each thread's own open folder of the root it last served.
#include "engine/path_mapping.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// How a file is opened to be read: non-blocking, so that a pipe or device placed below the root cannot
// hold the worker in its open, and never as a controlling terminal. Each opener decides what it does
// with one that is not a regular file.
constexpr int kOpenToRead = O_RDONLY | O_NONBLOCK | O_NOCTTY;

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

// "\" becomes "/" and every run of separators becomes one.
void unify_separators(char* path) {
    char* out = path;
    for (const char* in = path; *in != '\0'; ++in) {
        const char c = is_separator(*in) ? '/' : *in;
        if (c == '/' && out > path && out[-1] == '/') continue;
        *out++ = c;
    }
    *out = '\0';
}

// The root as the mapped path carries it, written into out (PATH_BUFFER_SIZE bytes): separators unified
// (the mapping unified the root part too) and trailing ones dropped. false when nothing is left or it
// does not fit. On the stack, as every file request asks it.
bool root_prefix(const char* text, size_t len, char* out) {
    if (len >= PATH_BUFFER_SIZE) return false;
    memcpy(out, text, len);
    out[len] = '\0';
    unify_separators(out);
    size_t n = strlen(out);
    while (n > 1 && out[n - 1] == '/') out[--n] = '\0';
    return n > 0;
}

// The part of path below root without its leading separators ("" for the root itself), or null when
// path does not lie textually below root.
const char* part_below_root(const char* root, const char* path) {
    const char* rest = path;
    if (strcmp(root, "/") != 0) {
        const size_t n = strlen(root);
        if (strncmp(path, root, n) != 0) return nullptr;
        rest += n;
        if (*rest != '\0' && *rest != '/') return nullptr;
    }
    while (*rest == '/') ++rest;
    return rest;
}

// The folder of a document root, kept open by each thread for its requests. The root may be replaced
// while the server runs (a new folder renamed over it, a link moved): the name is looked up on every
// call and the kept folder is used only while the name still leads to that very folder, which the
// open descriptor keeps from being freed, so its identity cannot pass to another folder meanwhile.
struct kept_root_folder {
    std::string root;
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
    ~kept_root_folder() {
        if (fd >= 0) close(fd);
    }
};
thread_local kept_root_folder kept_root;

// The root's folder (O_PATH, not to be closed by the caller), or -1 when root names no folder.
int root_folder(const char* root) {
    struct stat now;
    if (stat(root, &now) != 0 || !S_ISDIR(now.st_mode)) return -1;
    if (kept_root.fd >= 0 && kept_root.root == root && kept_root.device == now.st_dev &&
        kept_root.inode == now.st_ino) {
        return kept_root.fd;
    }
    if (kept_root.fd >= 0) close(kept_root.fd);
    kept_root.fd = -1;
    const int fd = open(root, O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat opened;
    if (fd < 0 || fstat(fd, &opened) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    kept_root.root = root;
    kept_root.fd = fd;
    kept_root.device = opened.st_dev;
    kept_root.inode = opened.st_ino;
    return fd;
}

// openat2 below dir_fd with RESOLVE_BENEATH: the kernel refuses "..", absolute links and links that
// lead out of the tree.
int open_beneath(int dir_fd, const char* rest, uint64_t flags) {
    open_how how{};
    how.flags = flags | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH;
    long fd;
    do {
        fd = syscall(SYS_openat2, dir_fd, *rest == '\0' ? "." : rest, &how, sizeof(how));
    } while (fd < 0 && errno == EINTR);
    return static_cast<int>(fd);
}

// The one containment walk: path (unified as the mapping leaves it) opened with flags from the kept
// folder of the root text, by a kernel walk that never leaves it. -1 when path is not below the root
// textually, the root names no folder, or the walk fails; else the descriptor, with *root_fd the root's
// folder and *rest_at where the part below the root begins in path.
int open_below_root(const char* root_text, size_t root_len, const char* path, uint64_t flags, int* root_fd,
                    size_t* rest_at) {
    char root[PATH_BUFFER_SIZE];
    if (!root_prefix(root_text, root_len, root)) return -1;
    const char* rest = part_below_root(root, path);
    if (rest == nullptr) return -1;
    *rest_at = static_cast<size_t>(rest - path);
    *root_fd = root_folder(root);
    return *root_fd < 0 ? -1 : open_beneath(*root_fd, rest, flags);
}

// True when the kernel finds path from the root without ever leaving it. One walk instead of two
// realpath calls (a system call per component each); any failure, including a kernel without
// openat2, leaves the answer to the realpath comparison.
bool resolves_beneath_root(const char* root_text, size_t root_len, const char* path) {
    int root_fd;
    size_t rest_at;
    const int fd = open_below_root(root_text, root_len, path, O_PATH, &root_fd, &rest_at);
    if (fd < 0) return false;
    close(fd);
    return true;
}

void fill_status(const struct stat& st, file_status* status) {
    status->is_directory = S_ISDIR(st.st_mode) ? 1 : 0;
    status->size = static_cast<int64_t>(st.st_size);
    status->modification_time = static_cast<int64_t>(st.st_mtime);
}

// stat(2) of a path that native_path has passed.
int stat_native(const char* native, file_status* status) {
    struct stat st;
    if (stat(native, &st) != 0) return -1;
    fill_status(st, status);
    return 0;
}

// The ".htpasswd" inside folder_of when it is a folder, else beside it; false when it does not fit.
bool password_file_name(const char* folder_of, bool is_folder, char* name, size_t size) {
    int len;
    if (is_folder) {
        len = snprintf(name, size, "%s/%s", folder_of, ".htpasswd");
    } else if (const char* slash = strrchr(folder_of, '/')) {
        len = snprintf(name, size, "%.*s/%s", static_cast<int>(slash - folder_of), folder_of, ".htpasswd");
    } else {
        len = snprintf(name, size, "./%s", ".htpasswd");
    }
    return len >= 0 && static_cast<size_t>(len) < size;
}

// The ".htpasswd" name of a file opened below the root, relative to the root's folder, or null when
// the name does not fit.
const char* password_file_below_root(const rooted_file* file, char* name, size_t size) {
    if (!password_file_name(file->native, file->status.is_directory != 0, name, size)) return nullptr;
    const char* rest = name + file->rest;
    while (*rest == '/') ++rest;
    return rest;
}

}  // namespace

bool choose_document_root(const server_context* ctx, const char* uri, text_span* root, size_t* uri_cut) {
    const char* list = option_value(ctx, OPT_DOCUMENT_ROOT);
    *uri_cut = 0;
    text_span item, value;
    list = next_list_item(list, root, nullptr);
    if (list == nullptr) return false;
    const size_t uri_len = strlen(uri);
    while ((list = next_list_item(list, &item, &value)) != nullptr) {
        if (item.len == 0 || item.len > uri_len || memcmp(item.ptr, uri, item.len) != 0) continue;
        // The prefix must end at a separator of the URI: "/x=dir" must not turn "/xy" into "diry", a
        // sibling of dir.
        if (!is_separator(item.ptr[item.len - 1]) && uri[item.len] != '\0' && !is_separator(uri[item.len]))
            continue;
        *root = value;
        *uri_cut = item.len;
        break;
    }
    return true;
}

bool map_uri_to_path(const client_connection* conn, const char* uri, char* path, size_t size) {
    text_span root;
    size_t cut = 0;
    if (size == 0 || !choose_document_root(conn->ctx, uri, &root, &cut)) {
        if (size > 0) path[0] = '\0';
        return false;
    }
    const int len = snprintf(path, size, "%.*s/%s", static_cast<int>(root.len), root.ptr, uri + cut);
    if (len < 0 || static_cast<size_t>(len) >= size) {
        path[0] = '\0';
        return false;
    }
    unify_separators(path);
    return true;
}

namespace {

enum native_form { NATIVE_USABLE, NATIVE_UNUSABLE, NATIVE_SUSPICIOUS };

native_form to_native(const char* path, char* out, size_t size) {
    const size_t len = strlen(path);
    if (len >= size) {
        out[0] = '\0';
        return NATIVE_UNUSABLE;
    }
    memcpy(out, path, len + 1);
    unify_separators(out);
    size_t n = strlen(out);
    while (n > 1 && out[n - 1] == '/') out[--n] = '\0';
    if (n == 0) return NATIVE_UNUSABLE;
    const unsigned char last = static_cast<unsigned char>(out[n - 1]);
    // Names that differ from an existing file only by such an ending must not reach it.
    if (last == ' ' || (last == '.' && strcmp(out, ".") != 0) || last == '+' || last >= 0x80)
        return NATIVE_SUSPICIOUS;
    return NATIVE_USABLE;
}

}  // namespace

bool native_path(const char* path, char* out, size_t size) {
    if (to_native(path, out, size) == NATIVE_USABLE) return true;
    out[0] = '\0';
    return false;
}

bool suspicious_path(const char* path, char* out, size_t size) {
    return size > 0 && to_native(path, out, size) == NATIVE_SUSPICIOUS;
}

bool path_inside_root(const char* root, size_t root_len, const char* path) {
    const std::string root_text(root, root_len);
    if (resolves_beneath_root(root, root_len, path)) return true;

    char resolved_root[PATH_MAX];
    if (realpath(root_text.empty() ? "." : root_text.c_str(), resolved_root) == nullptr) return false;

    std::string probe(path);
    char resolved[PATH_MAX];
    while (realpath(probe.c_str(), resolved) == nullptr) {
        if ((errno != ENOENT && errno != ENOTDIR) || probe == "." || probe == "/") return false;
        const size_t slash = probe.find_last_of('/');
        if (slash == std::string::npos) {
            probe = ".";
        } else if (slash == 0) {
            probe = "/";
        } else {
            probe.resize(slash);
        }
    }
    const size_t n = strlen(resolved_root);
    if (n == 1) return true;  // the root is "/"
    return strncmp(resolved, resolved_root, n) == 0 && (resolved[n] == '\0' || resolved[n] == '/');
}

int engine_stat(const char* path, file_status* status) {
    char native[PATH_BUFFER_SIZE];
    if (!native_path(path, native, sizeof(native))) return -1;
    return stat_native(native, status);
}

bool open_file_below_root(const server_context* ctx, const char* uri, const char* path, rooted_file* out) {
    out->fd = -1;
    text_span root_text;
    size_t cut = 0;
    if (!choose_document_root(ctx, uri, &root_text, &cut)) return false;
    if (!native_path(path, out->native, sizeof(out->native))) return false;
    const int fd =
        open_below_root(root_text.ptr, root_text.len, out->native, kOpenToRead, &out->root_fd, &out->rest);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return false;
    }
    out->fd = fd;
    fill_status(st, &out->status);
    return true;
}

namespace {

// Opens a file whose bytes are sent without ever waiting in open: a FIFO would block the worker until
// something else opened its other end. Only files and folders are given back; anything else fails with
// EACCES, as a file the engine may not read.
int open_to_send(const char* native) {
    const int fd = open(native, kOpenToRead | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        close(fd);
        errno = EACCES;
        return -1;
    }
    return fd;
}

}  // namespace

FILE* engine_fopen(const char* path, const char* mode) {
    char native[PATH_BUFFER_SIZE];
    if (!native_path(path, native, sizeof(native))) {
        errno = ENOENT;
        return nullptr;
    }
    // A file that is only read is opened before a stream is made for it: a missing file (a folder
    // without its ".htpasswd", asked on every request) then never takes the lock that every thread's
    // fopen shares. Whatever it is, it is read as a file: a FIFO or device gives what it has without
    // waiting, so that a ".htpasswd" that is one guards its folder as an empty list of users would.
    if (strcmp(mode, "r") == 0 || strcmp(mode, "rb") == 0) {
        const int fd = open(native, kOpenToRead | O_CLOEXEC);
        if (fd < 0) return nullptr;
        FILE* fp = fdopen(fd, mode);
        if (fp == nullptr) close(fd);
        return fp;
    }
    return fopen(native, mode);
}

int engine_open_for_reading(const char* path) {
    char native[PATH_BUFFER_SIZE];
    if (!native_path(path, native, sizeof(native))) {
        errno = ENOENT;
        return -1;
    }
    return open_to_send(native);
}

int engine_remove(const char* path) {
    char native[PATH_BUFFER_SIZE];
    if (!native_path(path, native, sizeof(native))) {
        errno = ENOENT;
        return -1;
    }
    return remove(native);
}

int engine_mkdir(const char* path) {
    char native[PATH_BUFFER_SIZE];
    if (!native_path(path, native, sizeof(native))) {
        errno = ENOENT;
        return -1;
    }
    return mkdir(native, 0755);
}

DIR* engine_opendir(const char* path) {
    char native[PATH_BUFFER_SIZE];
    if (!native_path(path, native, sizeof(native))) {
        errno = ENOENT;
        return nullptr;
    }
    return opendir(native);
}

bool folder_password_file(const char* path, char* name, size_t size) {
    // The folder is found from the path the file operations use: "dir/file/" names the file, so its
    // guard is the ".htpasswd" of dir, not one inside "file/".
    char native[PATH_BUFFER_SIZE];
    const bool usable = native_path(path, native, sizeof(native));
    file_status st;
    return password_file_name(usable ? native : path,
                              usable && stat_native(native, &st) == 0 && st.is_directory, name, size);
}

bool folder_password_file_exists(const char* path, const rooted_file* file) {
    char name[PATH_BUFFER_SIZE];
    if (file == nullptr) {
        file_status st;
        return folder_password_file(path, name, sizeof(name)) && engine_stat(name, &st) == 0;
    }
    const char* below = password_file_below_root(file, name, sizeof(name));
    struct stat st;
    return below != nullptr && fstatat(file->root_fd, below, &st, 0) == 0;
}

FILE* open_folder_password_file(const char* path, const rooted_file* file) {
    char name[PATH_BUFFER_SIZE];
    if (file == nullptr)
        return folder_password_file(path, name, sizeof(name)) ? engine_fopen(name, "r") : nullptr;
    const char* below = password_file_below_root(file, name, sizeof(name));
    if (below == nullptr) return nullptr;
    // Looked at before it is opened: a folder without one (nearly every request) then costs no
    // descriptor, whose table all threads of the process share and lock.
    struct stat st;
    if (fstatat(file->root_fd, below, &st, 0) != 0) return nullptr;
    const int fd = openat(file->root_fd, below, kOpenToRead | O_CLOEXEC);
    if (fd < 0) return nullptr;
    FILE* fp = fdopen(fd, "r");
    if (fp == nullptr) close(fd);
    return fp;
}
