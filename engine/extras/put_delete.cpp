// PUT: stores a request body below the document root, creating the directories along the path; a
// Content-Range writes into the existing file at its offset. DELETE is answered by the dispatch itself.
// The dispatch has already checked the credentials and that the path stays inside the document root.
// Runs on the worker owning the connection.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "engine/connection_io.h"
#include "engine/error_log.h"
#include "engine/extras.h"
#include "engine/path_mapping.h"
#include "engine/unframed_reply.h"

namespace {

// Makes every missing directory of path up to its last "/". false (and *failed names it) on failure.
bool make_parent_directories(const char* path, char* failed, size_t failed_size) {
    char prefix[PATH_BUFFER_SIZE];
    const size_t len = strlen(path);
    if (len >= sizeof(prefix)) return false;
    for (size_t i = 1; i < len; ++i) {
        if (path[i] != '/') continue;
        memcpy(prefix, path, i);
        prefix[i] = '\0';
        file_status st;
        if (engine_stat(prefix, &st) == 0) {
            if (st.is_directory) continue;
            errno = ENOTDIR;
        } else if (engine_mkdir(prefix) == 0) {
            continue;
        }
        snprintf(failed, failed_size, "%s", prefix);
        return false;
    }
    return true;
}

}  // namespace

void store_put_body(client_connection* conn, const char* path) {
    file_status st;
    int status = engine_stat(path, &st) == 0 ? 200 : 201;
    conn->request.status_code = status;

    char failed[PATH_BUFFER_SIZE];
    if (!make_parent_directories(path, failed, sizeof(failed))) {
        reply_error(conn, 500, "Internal Server Error", "put_dir(%s): %s", failed, strerror(errno));
        return;
    }
    const size_t len = strlen(path);
    if (len > 0 && path[len - 1] == '/') {
        conn_printf(conn, "HTTP/1.1 %d OK\r\n\r\n", status);
        end_unframed_reply(conn);
        return;
    }

    int64_t first = 0;
    int64_t last = 0;
    const char* range = conn_get_header(conn, "Content-Range");
    const bool ranged =
        range != nullptr && sscanf(range, "bytes=%" SCNd64 "-%" SCNd64, &first, &last) >= 1 && first >= 0;
    // A ranged write changes part of the file: truncating first would lose the rest of it.
    FILE* fp = engine_fopen(path, ranged && status == 200 ? "rb+" : "wb+");
    if (fp == nullptr) {
        reply_error(conn, 500, "Internal Server Error", "fopen(%s): %s", path, strerror(errno));
        return;
    }
    if (ranged) {
        status = 206;
        conn->request.status_code = status;
        fseeko(fp, static_cast<off_t>(first), SEEK_SET);
    }
    if (forward_request_body(conn, write_to_file, fp) && fflush(fp) == 0) {
        conn_printf(conn, "HTTP/1.1 %d OK\r\n\r\n", status);
        end_unframed_reply(conn);
    }
    fclose(fp);
}
