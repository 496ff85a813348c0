// Static files below the document root and the order in which the engine's own handling applies
// (authorisation, protected names, PUT/DELETE, files, directories, CGI, SSI). Paths whose real location
// (after symbolic links) is outside the document root are treated as absent. Runs on the thread serving
// the request.
#include "engine/file_serving.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <ctime>

#include "engine/connection_io.h"
#include "engine/error_log.h"
#include "engine/extras.h"
#include "engine/mime_types.h"
#include "engine/options.h"
#include "engine/ranges.h"
#include "engine/refusal_log.h"
#include "engine/reply_output.h"
#include "engine/unframed_reply.h"

namespace {

bool method_is(const client_connection* conn, const char* method) {
    return strcmp(conn->request.request_method, method) == 0;
}

bool inside_document_root(const client_connection* conn, const char* path) {
    text_span root;
    size_t cut = 0;
    return choose_document_root(conn->ctx, conn->request.uri, &root, &cut) &&
           path_inside_root(root.ptr, root.len, path);
}

// The decoded URI with bytes that would break or extend a header line percent-encoded again.
void header_safe_uri(const char* uri, char* out, size_t size) {
    static const char* const hex = "0123456789abcdef";
    size_t j = 0;
    for (const char* p = uri; *p != '\0' && j + 4 < size; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c <= 0x20 || c == 0x7f) {
            out[j++] = '%';
            out[j++] = hex[c >> 4];
            out[j++] = hex[c & 0xf];
        } else {
            out[j++] = static_cast<char>(c);
        }
    }
    out[j] = '\0';
}

// One formatted time, kept for the thread: localtime_r takes the C library's one time-zone lock, which
// every loop serving files at once would queue on. The reply's date changes once a second, and a file's
// time seldom, so each is formatted again only when its second changes.
struct formatted_date {
    time_t at = -1;
    char text[64] = "";
};

const char* http_date(time_t t, formatted_date& kept) {
    if (kept.at != t) {
        struct tm local;
        localtime_r(&t, &local);
        strftime(kept.text, sizeof(kept.text), "%a, %d %b %Y %H:%M:%S %Z", &local);
        kept.at = t;
    }
    return kept.text;
}

}  // namespace

bool directory_listing_on(const server_context* ctx) {
    const char* listing = option_value(ctx, OPT_ENABLE_DIRECTORY_LISTING);
    return listing != nullptr && strcasecmp(listing, "yes") == 0 && engine_extras_linked();
}

bool find_index_file(const client_connection* conn, char* path, file_status* st) {
    size_t n = strlen(path);
    while (n > 0 && (path[n - 1] == '/' || path[n - 1] == '\\')) path[--n] = '\0';
    if (n + 1 >= PATH_BUFFER_SIZE) return false;
    path[n] = '/';
    path[n + 1] = '\0';
    text_span item;
    for (const char* list = option_value(conn->ctx, OPT_INDEX_FILES);
         (list = next_list_item(list, &item, nullptr)) != nullptr;) {
        if (item.len == 0 || n + 1 + item.len >= PATH_BUFFER_SIZE) continue;
        memcpy(path + n + 1, item.ptr, item.len);
        path[n + 1 + item.len] = '\0';
        file_status candidate;
        if (engine_stat(path, &candidate) == 0) {
            *st = candidate;
            return true;
        }
    }
    path[n] = '\0';
    return false;
}

namespace {

// The reply for the file at path, read through fd; fd stays open.
void send_file(client_connection* conn, const char* path, int fd, const file_status* st) {
    int status = 200;
    const char* reason = "OK";
    const text_span type = mime_type_for(conn->ctx, path);
    int64_t content_len = st->size;
    char range_header[100] = "";
    int64_t first = 0;
    int64_t length = 0;
    switch (parse_range(conn_get_header(conn, "Range"), st->size, &first, &length)) {
        case RANGE_UNSATISFIABLE: {
            char unsatisfiable[64];
            snprintf(unsatisfiable, sizeof(unsatisfiable), "Content-Range: bytes */%" PRId64 "\r\n",
                     st->size);
            reply_error_with_headers(conn, 416, "Requested Range Not Satisfiable", unsatisfiable, "%s", "");
            return;
        }
        case RANGE_PARTIAL:
            status = 206;
            reason = "Partial Content";
            content_len = length;
            snprintf(range_header, sizeof(range_header),
                     "Content-Range: bytes %" PRId64 "-%" PRId64 "/%" PRId64 "\r\n", first,
                     first + length - 1, st->size);
            break;
        case RANGE_NONE:
            break;
    }
    conn->request.status_code = status;

    thread_local formatted_date reply_date;
    thread_local formatted_date file_date;
    const char* date = http_date(time(nullptr), reply_date);
    const char* last_modified = http_date(static_cast<time_t>(st->modification_time), file_date);
    char etag[64];
    snprintf(etag, sizeof(etag), "%lx.%lx",
             static_cast<unsigned long>(static_cast<uint32_t>(st->modification_time)),
             static_cast<unsigned long>(static_cast<uint32_t>(st->size)));
    char head[FORMATTED_WRITE_LIMIT + 1];
    const int head_len = format_for_connection(
        conn, head,
        "HTTP/1.1 %d %s\r\nDate: %s\r\nLast-Modified: %s\r\nEtag: \"%s\"\r\nContent-Type: %.*s\r\n"
        "Content-Length: %" PRId64 "\r\nConnection: %s\r\nAccept-Ranges: bytes\r\n%s\r\n",
        status, reason, date, last_modified, etag, static_cast<int>(type.len), type.ptr, content_len,
        connection_header_value(conn), range_header);
    if (method_is(conn, "HEAD")) {
        conn_write(conn, head, static_cast<size_t>(head_len));
        return;
    }

    // Each send is a pass through the network stack of its own, so the head travels with the first
    // piece of the file and the rest goes out in large pieces; the bytes, their order and the stop on a
    // short send are the same as with separate writes. The first piece has room for the head beside
    // 64 KiB of the file, so that a file of that size leaves in one read and one send.
    constexpr size_t piece_size = 64 * 1024 + sizeof(head);
    char piece[piece_size];
    memcpy(piece, head, static_cast<size_t>(head_len));
    size_t pending = static_cast<size_t>(head_len);
    off_t offset = static_cast<off_t>(first);
    for (;;) {
        const size_t want =
            static_cast<size_t>(std::min<int64_t>(content_len, static_cast<int64_t>(piece_size - pending)));
        ssize_t n = 0;
        if (want > 0) {
            do {
                n = pread(fd, piece + pending, want, offset);
            } while (n < 0 && errno == EINTR);
        }
        if (n < 0) n = 0;
        const size_t head_part = pending;
        pending += static_cast<size_t>(n);
        if (pending == 0) break;
        const int sent = conn_write(conn, piece, pending);
        if (sent > static_cast<int>(head_part)) conn->num_bytes_sent += sent - static_cast<int>(head_part);
        if (static_cast<size_t>(sent) != pending || n == 0) break;
        offset += n;
        content_len -= n;
        pending = 0;
        // On the loop the rest goes from the file itself as the socket takes it, without a copy, and
        // without the loop waiting for the client.
        if (conn->queue_writes != WRITES_WAIT && content_len > 0) {
            // Counted whole; what never leaves is taken off again once the reply ends.
            conn->num_bytes_sent += content_len;
            reply_output_add_file(conn, fd, offset, content_len);
            break;
        }
    }
}

}  // namespace

void serve_file(client_connection* conn, const char* path, const file_status* st) {
    const int fd = engine_open_for_reading(path);
    if (fd < 0) {
        reply_error(conn, 500, "Internal Server Error", "fopen(%s): %s", path, strerror(errno));
        return;
    }
    send_file(conn, path, fd, st);
    close(fd);
}

namespace {

// Without the Digest unit no password can be checked, so whatever a ".htpasswd" would guard is refused:
// the folder of the file (or the folder itself) is looked at, as the Digest unit looks for its file.
bool guarded_without_digest(const char* path, const rooted_file* file) {
    return path[0] != '\0' && folder_password_file_exists(path, file);
}

bool authorized(client_connection* conn, const char* path, const rooted_file* file) {
    return engine_extras_linked() ? check_authorization(conn, path, file) != 0
                                  : !guarded_without_digest(path, file);
}

// The Digest challenge, or a plain refusal where no challenge can be answered.
void refuse_unauthorized(client_connection* conn) {
    if (engine_extras_linked()) {
        send_authorization_request(conn);
    } else {
        reply_error(conn, 403, "Forbidden", "%s", "Access Forbidden");
    }
}

void refuse_not_built_in(client_connection* conn) {
    reply_error(conn, 403, "Forbidden", "%s", "Not available in this server");
}

}  // namespace

void handle_request_locally(client_connection* conn, char* path) {
    request_details& request = conn->request;
    char empty_path[1] = "";
    if (path == nullptr) path = empty_path;
    // Every file operation below refuses such a path; the request is told once, at a bounded rate, as
    // any client can send them as fast as it likes.
    char suspicious[PATH_BUFFER_SIZE];
    if (path[0] != '\0' && suspicious_path(path, suspicious, sizeof(suspicious)))
        log_suspicious_path(conn->ctx, suspicious, steady_now_ms());
    const bool writes = method_is(conn, "PUT") || method_is(conn, "DELETE");
    // A regular file inside the root (nearly every request) is opened first, by one walk from the
    // root's folder: that walk is the containment check, its descriptor gives the status and the bytes,
    // and the folder's ".htpasswd" is looked up from the root's folder. The answers below are the ones
    // the path alone gives; anything else (a folder, a link out, a missing file) takes the path's way.
    rooted_file file;
    const bool opened =
        !writes && path[0] != '\0' && open_file_below_root(conn->ctx, request.uri, path, &file);
    const rooted_file* known = opened ? &file : nullptr;
    file_status st{};
    if (opened) st = file.status;
    // The path is checked against the root before anything is served; it changes afterwards only when
    // a directory's index file is appended, and only then is it checked again (a resolution costs a
    // system call per path component).
    bool index_file_looked_up = false;
    const auto lacks_index_file = [&] {
        index_file_looked_up = true;
        return !find_index_file(conn, path, &st);
    };

    if (!authorized(conn, path, known)) {
        refuse_unauthorized(conn);
    } else if (strstr(path, ".htpasswd") != nullptr) {
        reply_error(conn, 403, "Forbidden", "%s", "Access Forbidden");
    } else if (option_value(conn->ctx, OPT_DOCUMENT_ROOT) == nullptr) {
        reply_error(conn, 404, "Not Found", "%s", "Not Found");
    } else if (writes && (option_value(conn->ctx, OPT_PUT_DELETE_PASSWORDS_FILE) == nullptr ||
                          !put_delete_authorized(conn))) {
        refuse_unauthorized(conn);
    } else if (path[0] == '\0' || (!opened && !inside_document_root(conn, path))) {
        reply_error(conn, 404, "Not Found", "%s", "File not found");
    } else if (method_is(conn, "PUT")) {
        store_put_body(conn, path);
    } else if (method_is(conn, "DELETE")) {
        if (engine_remove(path) == 0) {
            reply_error(conn, 200, "OK", "%s", "");
        } else {
            reply_error(conn, 500, "Internal Server Error", "remove(%s): %s", path, strerror(errno));
        }
    } else if (!opened && engine_stat(path, &st) != 0) {
        reply_error(conn, 404, "Not Found", "%s", "File not found");
    } else if (st.is_directory && request.uri[strlen(request.uri) - 1] != '/') {
        char location[PATH_BUFFER_SIZE * 3];
        header_safe_uri(request.uri, location, sizeof(location));
        conn_printf(conn, "HTTP/1.1 301 Moved Permanently\r\nLocation: %s/\r\n\r\n", location);
        end_unframed_reply(conn);
    } else if (st.is_directory && lacks_index_file()) {
        if (directory_listing_on(conn->ctx)) {
            serve_listing(conn, path);
        } else {
            reply_error(conn, 403, "Directory Listing Denied", "%s", "Directory listing denied");
        }
    } else if (index_file_looked_up && !inside_document_root(conn, path)) {
        // An index file that is a link out of the root.
        reply_error(conn, 404, "Not Found", "%s", "File not found");
    } else if (match_suffix_list(option_value(conn->ctx, OPT_CGI_EXTENSIONS), path, strlen(path))) {
        if (!engine_extras_linked()) {
            refuse_not_built_in(conn);
        } else if (!method_is(conn, "POST") && !method_is(conn, "GET")) {
            reply_error(conn, 501, "Not Implemented", "Method %s is not implemented", request.request_method);
        } else {
            run_cgi(conn, path);
        }
    } else if (match_suffix_list(option_value(conn->ctx, OPT_SSI_EXTENSIONS), path, strlen(path))) {
        if (engine_extras_linked()) {
            serve_ssi_file(conn, path);
        } else {
            refuse_not_built_in(conn);
        }
    } else if (opened) {
        send_file(conn, path, file.fd, &st);
    } else {
        serve_file(conn, path, &st);
    }
    if (opened) close(file.fd);
}
