// Directory listings: reads the entries (not ".", ".." nor ".htpasswd", nor links leading out of the
// document root), sorts them by the query's column and direction, and writes them as an HTML table.
// Names and the URI are HTML-escaped, since a file name can hold markup. Runs on the worker thread.
#include "engine/extras/directory_listing.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "engine/connection_io.h"
#include "engine/error_log.h"
#include "engine/path_mapping.h"
#include "engine/unframed_reply.h"

namespace {

// Answers a request for a directory with an HTML index page. serve_listing opens the directory,
// lets read_entries fill a vector with names and their status, and closes it before anything is
// sent, so a failure up to there can still be answered with a 500. It then sends the head, sorts
// with compare_entries, builds the whole page in one string and hands that to send_text. File
// names pass through url_encode in links and html_escape in visible text.
struct directory_entry {
    std::string file_name;
    file_status st;
};

// A single pass over the source, so the '&' of an inserted "&lt;" is not escaped again. Double
// quotes are replaced because serve_listing also puts the escaped URI inside href="..."
// attributes.
std::string html_escape(const char* text) {
    std::string out;
    for (const char* p = text; *p != '\0'; ++p) {
        switch (*p) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += *p;
        }
    }
    return out;
}

// Sends text in pieces that conn_printf can carry; counts what was sent.
void send_text(client_connection* conn, const std::string& text) {
    for (size_t at = 0; at < text.size(); at += 500) {
        const std::string piece = text.substr(at, 500);
        // The piece is an argument, not the format, because encoded links such as "a%20b" contain
        // percent signs.
        conn->num_bytes_sent += conn_printf(conn, "%s", piece.c_str());
    }
}

// Each unit starts at a power of 1024 and shows one decimal: 1023 gives "1023", 1536 gives "1.5k",
// and 1048575, still below the next limit, rounds to "1024.0k".
std::string size_text(const file_status& st) {
    char buf[64];
    if (st.is_directory) {
        snprintf(buf, sizeof(buf), "%s", "[DIRECTORY]");
    } else if (st.size < 1024) {
        snprintf(buf, sizeof(buf), "%lu", static_cast<unsigned long>(st.size));
    } else if (st.size < 1048576) {
        snprintf(buf, sizeof(buf), "%.1fk", static_cast<double>(st.size) / 1024.0);
    } else if (st.size < 1073741824) {
        snprintf(buf, sizeof(buf), "%.1fM", static_cast<double>(st.size) / 1048576.0);
    } else {
        snprintf(buf, sizeof(buf), "%.1fG", static_cast<double>(st.size) / 1073741824.0);
    }
    return buf;
}

// Directories first; then by the query's first character ("n" name, "s" size, "d" time); reversed
// when its second character is "d". -1, 0 or 1 like strcmp.
int compare_entries(const directory_entry& a, const directory_entry& b, const char* query) {
    // These two tests return before the reversal at the end, so directories lead in both
    // directions.
    if (a.st.is_directory && !b.st.is_directory) return -1;
    if (!a.st.is_directory && b.st.is_directory) return 1;
    int cmp = 0;
    if (query[0] == 'n') {
        cmp = strcmp(a.file_name.c_str(), b.file_name.c_str());
    } else if (query[0] == 's') {
        cmp = a.st.size == b.st.size ? 0 : (a.st.size > b.st.size ? 1 : -1);
    } else if (query[0] == 'd') {
        cmp = a.st.modification_time == b.st.modification_time
                  ? 0
                  : (a.st.modification_time > b.st.modification_time ? 1 : -1);
    }
    // The first character is tested so that query[1] is not read past the end of an empty query.
    // An unknown column letter leaves cmp at 0, which makes the entries equal.
    return query[0] != '\0' && query[1] == 'd' ? -cmp : cmp;
}

// Storing an entry can throw std::bad_alloc; dir is then still open and the caller closes it.
void read_entries(DIR* dir, const char* path, const text_span& root, std::vector<directory_entry>* entries) {
    while (const dirent* dp = readdir(dir)) {
        if (strcmp(dp->d_name, ".") == 0 || strcmp(dp->d_name, "..") == 0 ||
            strcmp(dp->d_name, ".htpasswd") == 0) {
            continue;
        }
        char entry_path[PATH_BUFFER_SIZE];
        snprintf(entry_path, sizeof(entry_path), "%s/%s", path, dp->d_name);
        if (!path_inside_root(root.ptr, root.len, entry_path)) continue;
        directory_entry entry{dp->d_name, {}};
        // An entry whose status cannot be read is still listed, with a reset status.
        if (engine_stat(entry_path, &entry.st) != 0) entry.st = {};
        entries->push_back(std::move(entry));
    }
}

}  // namespace

void url_encode(const char* src, char* dst, size_t dst_len) {
    static const char* const dont_escape = "._-$,;~()";
    static const char* const hex = "0123456789abcdef";
    if (dst_len == 0) return;
    const char* end = dst + dst_len - 1;
    for (; *src != '\0' && dst < end; ++src) {
        const unsigned char c = static_cast<unsigned char>(*src);
        // c is never zero here, which matters because strchr would also find the terminator. The
        // unsigned value keeps bytes above 127 valid for isalnum.
        if (isalnum(c) || strchr(dont_escape, c) != nullptr) {
            *dst++ = static_cast<char>(c);
        } else if (dst + 2 < end) {
            // All three characters fit or none is written, so an escape is never cut: with dst_len
            // 4 a space becomes "%20" plus the terminator, with 3 it ends the loop.
            dst[0] = '%';
            dst[1] = hex[c >> 4];
            dst[2] = hex[c & 0xf];
            dst += 3;
        } else {
            break;
        }
    }
    *dst = '\0';
}

void serve_listing(client_connection* conn, const char* path) {
    DIR* dir = engine_opendir(path);
    if (dir == nullptr) {
        reply_error(conn, 500, "Cannot open directory", "Error: opendir(%s): %s", path, strerror(errno));
        return;
    }
    text_span root;
    size_t cut = 0;
    choose_document_root(conn->ctx, conn->request.uri, &root, &cut);

    std::vector<directory_entry> entries;
    try {
        entries.reserve(128);
        read_entries(dir, path, root, &entries);
    } catch (const std::bad_alloc&) {
        closedir(dir);
        reply_error(conn, 500, "Cannot open directory", "%s", "Error: cannot allocate memory");
        return;
    }
    closedir(dir);

    // The head has no Content-Length, so the page ends where the connection closes.
    end_unframed_reply(conn);
    conn_printf(conn, "%s",
                "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html; charset=utf-8\r\n\r\n");

    const char* query = conn->request.query_string;
    // The column links offer the opposite of the current direction: after "?nd" they carry 'a',
    // otherwise 'd'.
    const char sort_direction = query != nullptr && query[0] != '\0' && query[1] == 'd' ? 'a' : 'd';
    const std::string uri = html_escape(conn->request.uri);
    std::string page;
    page += "<html><head><title>Index of " + uri +
            "</title><style>th {text-align: left;}</style></head><body><h1>Index of " + uri +
            "</h1><pre><table cellpadding=\"0\"><tr><th><a href=\"?n";
    page += sort_direction;
    page += "\">Name</a></th><th><a href=\"?d";
    page += sort_direction;
    page += "\">Modified</a></th><th><a href=\"?s";
    page += sort_direction;
    page += "\">Size</a></th></tr><tr><td colspan=\"3\"><hr></td></tr>";
    page += "<tr><td><a href=\"" + uri +
            "..\">Parent directory</a></td><td>&nbsp;-</td><td>&nbsp;&nbsp;-</td></tr>\n";

    // Without a query the order is by name, ascending. The sort is stable, so entries that compare
    // equal keep the order readdir gave them.
    const char* order = query != nullptr ? query : "na";
    std::stable_sort(entries.begin(), entries.end(),
                     [order](const directory_entry& a, const directory_entry& b) {
                         return compare_entries(a, b, order) < 0;
                     });
    for (const directory_entry& entry : entries) {
        char encoded[PATH_BUFFER_SIZE];
        url_encode(entry.file_name.c_str(), encoded, sizeof(encoded));
        char modified[64];
        const time_t mtime = static_cast<time_t>(entry.st.modification_time);
        struct tm local;
        localtime_r(&mtime, &local);
        strftime(modified, sizeof(modified), "%d-%b-%Y %H:%M", &local);
        const char* slash = entry.st.is_directory ? "/" : "";
        // The name is appended directly to the URI, so the link relies on a URI ending in "/":
        // "/docs/" and "a b" give "/docs/a%20b".
        page += "<tr><td><a href=\"" + uri + encoded + slash + "\">" + html_escape(entry.file_name.c_str()) +
                slash + "</a></td><td>&nbsp;" + modified + "</td><td>&nbsp;&nbsp;" + size_text(entry.st) +
                "</td></tr>\n";
    }
    page += "</table></body></html>";
    send_text(conn, page);
    conn->request.status_code = 200;
}
