// URI to path mapping, the path checks every file operation goes through, and the containment test
// that keeps requests inside the document root even across symbolic links. No state; any thread.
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

// True when the kernel finds path from the root without ever leaving it: RESOLVE_BENEATH refuses "..",
// absolute links and links that lead out of the tree. One walk instead of two realpath calls (a system
// call per component each); any failure, including a kernel without openat2, leaves the answer to the
// realpath comparison.
bool resolves_beneath_root(const std::string& root_text, const char* path) {
    // The mapped path had its separators unified, root part included.
    std::string root = root_text;
    unify_separators(root.data());
    root.resize(strlen(root.c_str()));
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    if (root.empty()) return false;
    const char* rest = path;
    if (root != "/") {
        if (strncmp(path, root.c_str(), root.size()) != 0) return false;
        rest += root.size();
        if (*rest != '\0' && *rest != '/') return false;
    }
    while (*rest == '/') ++rest;
    const int root_fd = open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root_fd < 0) return false;
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH;
    const long fd = syscall(SYS_openat2, root_fd, *rest == '\0' ? "." : rest, &how, sizeof(how));
    close(root_fd);
    if (fd < 0) return false;
    close(static_cast<int>(fd));
    return true;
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

bool native_path(const char* path, char* out, size_t size) {
    const size_t len = strlen(path);
    if (len >= size) {
        out[0] = '\0';
        return false;
    }
    memcpy(out, path, len + 1);
    unify_separators(out);
    size_t n = strlen(out);
    while (n > 1 && out[n - 1] == '/') out[--n] = '\0';
    if (n == 0) return false;
    const unsigned char last = static_cast<unsigned char>(out[n - 1]);
    if (last == ' ' || (last == '.' && strcmp(out, ".") != 0) || last == '+' || last >= 0x80) {
        // Names that differ from an existing file only by such an ending must not reach it.
        fprintf(stderr, "Rejecting suspicious path: [%s]\n", out);
        out[0] = '\0';
        return false;
    }
    return true;
}

bool path_inside_root(const char* root, size_t root_len, const char* path) {
    const std::string root_text(root, root_len);
    if (resolves_beneath_root(root_text, path)) return true;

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
    struct stat st;
    if (!native_path(path, native, sizeof(native)) || stat(native, &st) != 0) return -1;
    status->is_directory = S_ISDIR(st.st_mode) ? 1 : 0;
    status->size = static_cast<int64_t>(st.st_size);
    status->modification_time = static_cast<int64_t>(st.st_mtime);
    return 0;
}

FILE* engine_fopen(const char* path, const char* mode) {
    char native[PATH_BUFFER_SIZE];
    if (!native_path(path, native, sizeof(native))) {
        errno = ENOENT;
        return nullptr;
    }
    // A file that is only read is opened before a stream is made for it: a missing file (a folder
    // without its ".htpasswd", asked on every request) then never takes the lock that every thread's
    // fopen shares.
    if (strcmp(mode, "r") == 0 || strcmp(mode, "rb") == 0) {
        const int fd = open(native, O_RDONLY | O_CLOEXEC);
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
    return open(native, O_RDONLY | O_CLOEXEC);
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

void folder_password_file(const char* path, char* name, size_t size) {
    file_status st;
    if (engine_stat(path, &st) == 0 && st.is_directory) {
        snprintf(name, size, "%s/%s", path, ".htpasswd");
    } else if (const char* slash = strrchr(path, '/')) {
        snprintf(name, size, "%.*s/%s", static_cast<int>(slash - path), path, ".htpasswd");
    } else {
        snprintf(name, size, "./%s", ".htpasswd");
    }
}
