// From request URI to file path, and the file operations the engine performs on such paths. Every path
// passes the same checks before use: separators unified to "/", runs collapsed, trailing separators
// dropped, suspicious endings refused, at most PATH_BUFFER_SIZE bytes. Any thread (each keeps its own
// open folder of the document root, see open_file_below_root).
#pragma once

#include <dirent.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "engine/context.h"
#include "engine/options.h"

enum { PATH_BUFFER_SIZE = 260 };

struct file_status {
    int32_t is_directory;
    int64_t size;
    int64_t modification_time;  // seconds since 1970-01-01 UTC
};

// The document root serving uri: the first document_root item, or the directory of the first further
// item "prefix=directory" whose prefix begins uri; *uri_cut is the number of uri bytes the prefix takes.
// false when document_root is unset.
bool choose_document_root(const server_context* ctx, const char* uri, text_span* root, size_t* uri_cut);

// Maps a normalised uri to a file path below its document root. false when document_root is unset or
// the path does not fit in size bytes (the request is then treated as naming no file).
bool map_uri_to_path(const client_connection* conn, const char* uri, char* path, size_t size);

// The path the operating system is given for path: false when the path must not be used (too long, empty,
// or with a suspicious ending). Says nothing: a request's path passes here several times, and its
// rejection is logged once, by file serving (suspicious_path, log_suspicious_path).
bool native_path(const char* path, char* out, size_t size);
// true when native_path refuses path for its ending: a blank, a dot (but the path "."), a '+' or a byte
// above 0x7F, by which a name could reach an existing file it differs from. out gets the path in the
// form native_path gives it, for the log line.
bool suspicious_path(const char* path, char* out, size_t size);

// true when path, with every symbolic link resolved, lies inside root (itself resolved). For a path that
// does not exist yet, its nearest existing parent is checked.
bool path_inside_root(const char* root, size_t root_len, const char* path);

// A regular file below its document root, reached by one walk from the root's folder: what a file
// request needs (containment, status, the open for reading, the folder's ".htpasswd") without walking
// its whole path again for each.
struct rooted_file {
    int root_fd;  // the document root's folder (O_PATH); the calling thread's, never closed by callers
    int fd;       // the file, open for reading; the caller closes it
    size_t rest;  // where the part below the root begins in native
    file_status status;
    char native[PATH_BUFFER_SIZE];  // the path as native_path gives it
};

// Opens the file that path (mapped from uri) names when the kernel reaches a regular file from uri's
// document root without ever leaving it. false for anything else (no such file, a folder, a link out
// of the root, no read permission, ...): the caller then answers from the path alone, as it would
// without this.
bool open_file_below_root(const server_context* ctx, const char* uri, const char* path, rooted_file* out);

int engine_stat(const char* path, file_status* status);  // 0 or -1
FILE* engine_fopen(const char* path, const char* mode);
// open(2) of the checked path, read-only and close-on-exec; -1 with errno set.
int engine_open_for_reading(const char* path);
int engine_remove(const char* path);
int engine_mkdir(const char* path);
DIR* engine_opendir(const char* path);

// The name of the ".htpasswd" that guards path: inside it when path is a folder, else beside it (a
// trailing separator does not make a file a folder). false when the name does not fit in size bytes:
// the engine could not open such a file, so none guards path.
bool folder_password_file(const char* path, char* name, size_t size);
// Whether the ".htpasswd" guarding path exists, and the file opened for reading (nullptr when there is
// none or it cannot be opened). file, when not null, is path opened by open_file_below_root: the name is
// then looked up from the root's folder, not by the whole path again.
bool folder_password_file_exists(const char* path, const rooted_file* file);
FILE* open_folder_password_file(const char* path, const rooted_file* file);
