// Server-side includes: sends an SSI file with its "<!--#include ...-->" and "<!--#exec ...-->" tags
// expanded, nesting includes up to level 10. Included files must lie inside the document root chosen for
// the request. Runs on the worker owning the connection; an #exec child is waited for by that worker.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/connection_io.h"
#include "engine/error_log.h"
#include "engine/extras.h"
#include "engine/extras/cgi.h"
#include "engine/options.h"
#include "engine/path_mapping.h"
#include "engine/unframed_reply.h"

// Streams a page to the client while expanding the tags in it. serve_ssi_file sends the head and
// starts expand_ssi at level 0, which passes plain text through a small buffer and gives possible
// tags to run_tag; that runs an include or a command, or sends the bytes unchanged. ssi_include
// calls expand_ssi again, one level deeper, for files matching the SSI extensions. Since the head
// is already out by then, a tag that fails is only logged and the page goes on.
extern char** environ;

namespace {

// The page itself is level 0, so ten nested includes are expanded and the eleventh is refused,
// which also ends a file that includes itself.
enum { SSI_BUFFER = 512, SSI_MAX_LEVEL = 10 };

void send_buffered(client_connection* conn, const char* buf, int len) {
    if (len <= 0) return;
    const int sent = conn_write(conn, buf, static_cast<size_t>(len));
    if (sent > 0) conn->num_bytes_sent += sent;
}

void expand_ssi(client_connection* conn, const char* path, FILE* fp, int level);

void send_file_as_is(client_connection* conn, FILE* fp) {
    char buf[SSI_BUFFER];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), fp)) > 0) {
        const int sent = conn_write(conn, buf, n);
        if (sent > 0) conn->num_bytes_sent += sent;
        if (static_cast<size_t>(sent) != n) break;
    }
}

// virtual= is relative to the document root, file= is taken as given, and a bare name is relative
// to the including file's directory: "x.html" in "/www/a/p.shtml" gives "/www/a/x.html".
void ssi_include(client_connection* conn, const char* including, const char* tag, int level) {
    char name[PATH_BUFFER_SIZE];
    char path[PATH_BUFFER_SIZE];
    text_span root{"", 0};
    size_t cut = 0;
    choose_document_root(conn->ctx, conn->request.uri, &root, &cut);
    int len = 0;
    if (sscanf(tag, " virtual=\"%259[^\"]\"", name) == 1) {
        len = snprintf(path, sizeof(path), "%.*s/%s", static_cast<int>(root.len), root.ptr, name);
    } else if (sscanf(tag, " file=\"%259[^\"]\"", name) == 1) {
        len = snprintf(path, sizeof(path), "%s", name);
    } else if (sscanf(tag, " \"%259[^\"]\"", name) == 1) {
        const char* slash = strrchr(including, '/');
        const int dir_len = slash == nullptr ? 1 : static_cast<int>(slash - including);
        len = snprintf(path, sizeof(path), "%.*s/%s", dir_len, slash == nullptr ? "." : including, name);
    } else {
        log_error(conn, "Bad SSI #include: [%s]", tag);
        return;
    }
    // Every form, the absolute file= one included, may only name files inside the document root; a
    // name cut at the end of the buffer would name another file.
    FILE* fp = nullptr;
    // EACCES here means the length is fine; it stays as the logged reason when the path lies
    // outside the root, and otherwise the errno of the open replaces it.
    int error = len < 0 || len >= static_cast<int>(sizeof(path)) ? ENAMETOOLONG : EACCES;
    if (error == EACCES && path_inside_root(root.ptr, root.len, path)) {
        fp = engine_fopen(path, "rb");
        error = errno;
    }
    if (fp == nullptr) {
        log_error(conn, "Cannot open SSI #include: [%s]: fopen(%s): %s", tag, path, strerror(error));
        return;
    }
    if (match_suffix_list(option_value(conn->ctx, OPT_SSI_EXTENSIONS), path, strlen(path))) {
        expand_ssi(conn, path, fp, level + 1);
    } else {
        send_file_as_is(conn, fp);
    }
    fclose(fp);
}

void ssi_exec(client_connection* conn, const char* tag) {
    // The width 511 in the format is SSI_BUFFER less the terminator, so the two change together.
    char command[SSI_BUFFER];
    if (sscanf(tag, " \"%511[^\"]\"", command) != 1) {
        log_error(conn, "Bad SSI #exec: [%s]", tag);
        return;
    }
    int out[2];
    const int null_in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Close-on-exec matters for the pipe: a child started meanwhile by another worker could
    // otherwise inherit the write end and delay the end of the output.
    if (null_in < 0 || pipe2(out, O_CLOEXEC) != 0) {
        log_error(conn, "Cannot SSI #exec: [%s]: %s", command, strerror(errno));
        if (null_in >= 0) close(null_in);
        return;
    }
    char shell[] = "/bin/sh";
    char dash_c[] = "-c";
    char* argv[] = {shell, dash_c, command, nullptr};
    int error = 0;
    const pid_t pid = spawn_child(argv, environ, null_in, out[1], nullptr, &error);
    close(null_in);
    // This process must drop its own write end before reading, or the pipe would never report the
    // end of the output.
    close(out[1]);
    if (pid < 0) {
        log_error(conn, "Cannot SSI #exec: [%s]: %s", command, strerror(error));
    } else {
        char buf[SSI_BUFFER];
        for (;;) {
            const int n = read_child_output(conn->ctx, out[0], buf, static_cast<int>(sizeof(buf)));
            if (n <= 0) break;
            const int sent = conn_write(conn, buf, static_cast<size_t>(n));
            if (sent > 0) conn->num_bytes_sent += sent;
            if (sent != n) break;
        }
    }
    // Closed before the wait, so that a command still writing after the client has gone gets an
    // error or SIGPIPE instead of blocking on a full pipe.
    close(out[0]);
    reap_child(pid);
}

void run_tag(client_connection* conn, const char* path, char* tag, int len, int level) {
    // Needs one free byte after the tag: expand_ssi collects at most 510 bytes, the '>' makes 511,
    // and the terminator takes the last of the 512.
    tag[len] = '\0';
    if (len >= 6 && memcmp(tag, "<!--#", 5) == 0) {
        if (strncmp(tag + 5, "include", 7) == 0) {
            ssi_include(conn, path, tag + 12, level);
        } else if (strncmp(tag + 5, "exec", 4) == 0) {
            ssi_exec(conn, tag + 9);
        } else {
            log_error(conn, "%s: unknown SSI command: \"%s\"", path, tag);
        }
    } else {
        send_buffered(conn, tag, len);
    }
}

void expand_ssi(client_connection* conn, const char* path, FILE* fp, int level) {
    if (level > SSI_MAX_LEVEL) {
        log_error(conn, "SSI #include level is too deep (%s)", path);
        return;
    }
    char buf[SSI_BUFFER];
    int len = 0;
    bool in_tag = false;
    int ch;
    while ((ch = fgetc(fp)) != EOF) {
        if (in_tag && ch == '>') {
            buf[len++] = static_cast<char>(ch);
            run_tag(conn, path, buf, len, level);
            len = 0;
            in_tag = false;
        } else if (in_tag) {
            // The first five bytes decide once a sixth arrives: "<body" turns into plain text
            // here, while "<b>" is complete earlier and run_tag sends it unchanged.
            if (len == 5 && memcmp(buf, "<!--#", 5) != 0) {
                in_tag = false;  // not an SSI tag: the bytes so far are plain text
            } else if (len == SSI_BUFFER - 2) {
                log_error(conn, "%s: SSI tag is too large", path);
                len = 0;
            }
            buf[len++] = static_cast<char>(ch);
        } else if (ch == '<') {
            // The text before a tag goes out first, because the tag writes its output directly;
            // this also puts the tag at the start of buf, where run_tag expects it.
            send_buffered(conn, buf, len);
            len = 0;
            buf[len++] = static_cast<char>(ch);
            in_tag = true;
        } else {
            buf[len++] = static_cast<char>(ch);
            if (len == SSI_BUFFER) {
                send_buffered(conn, buf, len);
                len = 0;
            }
        }
    }
    // A tag left unfinished at the end of the file is sent here too, as plain text.
    send_buffered(conn, buf, len);
}

}  // namespace

void serve_ssi_file(client_connection* conn, const char* path) {
    FILE* fp = engine_fopen(path, "rb");
    if (fp == nullptr) {
        reply_error(conn, 500, "Internal Server Error", "fopen(%s): %s", path, strerror(errno));
        return;
    }
    conn->request.status_code = 200;
    // Before the head, so that it announces the close that ends the page.
    end_unframed_reply(conn);
    // No Content-Length is given, since the expanded size is unknown until the includes and
    // commands have run.
    conn_printf(conn, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: %s\r\n\r\n",
                connection_header_value(conn));
    expand_ssi(conn, path, fp, 0);
    fclose(fp);
}
