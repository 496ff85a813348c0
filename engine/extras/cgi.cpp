// CGI programs: builds the CGI/1.1 environment, starts the program (interpreter from cgi_interpreter or
// the script's "#!" line) in the script's directory on two pipes, forwards a POST body, reads the head
// the program writes, relays it with its Status, then the rest of its output. The child is always ended
// and reaped. Runs on the worker owning the connection.
#include "engine/extras/cgi.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/connection_io.h"
#include "engine/error_log.h"
#include "engine/extras.h"
#include "engine/options.h"
#include "engine/path_mapping.h"
#include "engine/request_parse.h"
#include "engine/unframed_reply.h"

// The text is formatted straight into the free tail of buf and vars gets a pointer to it, so a
// filled environment holds pointers into itself. Copying the struct by value would leave the
// copy's vars pointing at the original's buf.
void cgi_env_add(cgi_environment* env, const char* format, ...) {
    // With 64 slots the last one accepted is index 61, so index 62 is still free for the null
    // pointer that build_cgi_environment writes at the end.
    if (env->nvars >= CGI_MAX_VARIABLES - 2) return;
    // In an empty block space is 4096 - 0 - 2 = 4094, so the longest text that fits has 4093
    // characters plus its zero. That moves len to 4094, still a valid index for the closing zero.
    const int space = static_cast<int>(sizeof(env->buf)) - env->len - 2;
    if (space <= 0) return;
    va_list ap;
    va_start(ap, format);
    const int n = vsnprintf(env->buf + env->len, static_cast<size_t>(space), format, ap);
    va_end(ap);
    // A text that was cut short is dropped whole rather than handed over truncated. len stays
    // where it was, so a later, shorter variable can still use the space.
    if (n < 0 || n >= space) {
        env->buf[env->len] = '\0';
        return;
    }
    env->vars[env->nvars++] = env->buf + env->len;
    env->len += n + 1;
}

void build_cgi_environment(client_connection* conn, const char* path, const char* program,
                           cgi_environment* env) {
    env->len = 0;
    env->nvars = 0;
    const request_details& request = conn->request;
    text_span root{"", 0};
    size_t cut = 0;
    choose_document_root(conn->ctx, request.uri, &root, &cut);
    char ip[16];

    cgi_env_add(env, "SERVER_NAME=%s", option_value(conn->ctx, OPT_AUTHENTICATION_DOMAIN));
    cgi_env_add(env, "SERVER_ROOT=%.*s", static_cast<int>(root.len), root.ptr);
    cgi_env_add(env, "DOCUMENT_ROOT=%.*s", static_cast<int>(root.len), root.ptr);
    cgi_env_add(env, "GATEWAY_INTERFACE=CGI/1.1");
    cgi_env_add(env, "SERVER_PROTOCOL=HTTP/1.1");
    cgi_env_add(env, "REDIRECT_STATUS=200");
    cgi_env_add(env, "SERVER_PORT=%d", request.local_port);
    cgi_env_add(env, "REQUEST_METHOD=%s", request.request_method);
    cgi_env_add(env, "REMOTE_ADDR=%s", format_ipv4(request.remote_ip, ip, sizeof(ip)));
    cgi_env_add(env, "REMOTE_PORT=%d", request.remote_port);
    cgi_env_add(env, "REQUEST_URI=%s", request.uri);
    const char* last_slash = strrchr(request.uri, '/');
    const int uri_dir_len = last_slash == nullptr ? 0 : static_cast<int>(last_slash - request.uri);
    cgi_env_add(env, "SCRIPT_NAME=%.*s/%s", uri_dir_len, request.uri, program);
    cgi_env_add(env, "SCRIPT_FILENAME=%s", path);
    cgi_env_add(env, "PATH_TRANSLATED=%s", path);
    cgi_env_add(env, "HTTPS=%s", request.is_tls ? "on" : "off");

    if (const char* type = find_request_header(&request, "Content-Type"))
        cgi_env_add(env, "CONTENT_TYPE=%s", type);
    if (request.query_string != nullptr) cgi_env_add(env, "QUERY_STRING=%s", request.query_string);
    // The length as the head's one reading declared it, the same the engine reads the body by.
    if (request.content_length >= 0) cgi_env_add(env, "CONTENT_LENGTH=%" PRId64, request.content_length);
    for (const char* name : {"PATH", "COMSPEC", "SYSTEMROOT", "PERLLIB"}) {
        if (const char* value = getenv(name)) cgi_env_add(env, "%s=%s", name, value);
    }
    if (request.remote_user != nullptr) {
        cgi_env_add(env, "REMOTE_USER=%s", request.remote_user);
        cgi_env_add(env, "AUTH_TYPE=Digest");
    }
    for (int i = 0; i < request.num_headers; ++i) {
        const char* header = request.http_headers[i].name;
        // A client's "Proxy" header would become HTTP_PROXY, which HTTP libraries in the program take as
        // their outbound proxy.
        if (strcasecmp(header, "Proxy") == 0) continue;
        char name[128];
        size_t j = 0;
        for (const char* p = header; *p != '\0' && j + 1 < sizeof(name); ++p) {
            const unsigned char c = static_cast<unsigned char>(*p);
            name[j++] = isalnum(c) ? static_cast<char>(toupper(c)) : '_';
        }
        name[j] = '\0';
        cgi_env_add(env, "HTTP_%s=%s", name, request.http_headers[i].value);
    }
    text_span item;
    for (const char* list = option_value(conn->ctx, OPT_CGI_ENVIRONMENT);
         (list = next_list_item(list, &item, nullptr)) != nullptr;) {
        cgi_env_add(env, "%.*s", static_cast<int>(item.len), item.ptr);
    }
    env->vars[env->nvars] = nullptr;
    env->buf[env->len] = '\0';
}

// The caller keeps ownership of in_fd and out_fd and closes them itself; only the duplicates made
// here are closed here.
pid_t spawn_child(char* const* argv, char* const* envp, int in_fd, int out_fd, const char* dir, int* error) {
    // A server started with its standard descriptors closed gets pipes numbered 0 to 2; moved above them,
    // no dup2 below can overwrite the other pipe end.
    int moved[2] = {-1, -1};
    // F_DUPFD_CLOEXEC with 3 picks the lowest free descriptor from 3 upwards. moved remembers the
    // duplicates alone, so the clean-up loops never touch the caller's descriptors.
    if (in_fd < 3) in_fd = moved[0] = fcntl(in_fd, F_DUPFD_CLOEXEC, 3);
    if (out_fd < 3) out_fd = moved[1] = fcntl(out_fd, F_DUPFD_CLOEXEC, 3);
    if (in_fd < 0 || out_fd < 0) {
        *error = errno;
        for (int fd : moved) {
            if (fd >= 0) close(fd);
        }
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // File actions run in the child in the order they are added. Both dup2 calls have to come
    // before the close from 3 upwards, which would otherwise close the pipe ends first. dup2 also
    // yields descriptors without the close-on-exec flag, so 0 and 1 survive the exec.
    posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Nothing of the server (sockets, log files, other children's pipes) reaches the program.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // The directory changes in the child only. A chdir in the server would affect every thread,
    // since the working directory belongs to the whole process.
    if (dir != nullptr) posix_spawn_file_actions_addchdir_np(&actions, dir);
    sigset_t none;
    sigset_t defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    // A blocked or ignored signal stays so across exec. The empty mask and the default SIGPIPE
    // action give the program normal signal handling whatever the calling thread has set.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Group 0 means a new group whose id is the child's pid, which is what lets reap_child signal
    // the whole group with -pid.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // The posix_spawn functions return the error number instead of setting errno, so their result
    // goes into *error directly. A name with a slash is run as given; a bare one such as "perl" is
    // searched on PATH.
    pid_t pid = -1;
    *error = strchr(argv[0], '/') != nullptr ? posix_spawn(&pid, argv[0], &actions, &attr, argv, envp)
                                             : posix_spawnp(&pid, argv[0], &actions, &attr, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    for (int fd : moved) {
        if (fd >= 0) close(fd);
    }
    return *error == 0 ? pid : -1;
}

void reap_child(pid_t pid) {
    // The guard matters for the kill below: pid 0 would signal the server's own process group, and
    // the -1 of a failed start would signal process 1.
    if (pid <= 0) return;
    // The negative pid reaches processes the program started itself, as long as they stayed in its
    // group. Until waitpid collects the child its pid cannot be reused, so the kill has to come
    // first.
    kill(-pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

namespace {

// The interpreter words (split at white space) from cgi_interpreter or the script's "#!" line.
std::vector<std::string> interpreter_for(const client_connection* conn, const char* script) {
    std::string line;
    // A configured interpreter takes precedence and the script is then not opened. With neither a
    // setting nor a "#!" line the word list stays empty and the script itself becomes argv[0].
    if (const char* configured = option_value(conn->ctx, OPT_CGI_INTERPRETER)) {
        line = configured;
    } else if (FILE* fp = engine_fopen(script, "r")) {
        char first[260];
        if (fgets(first, sizeof(first), fp) != nullptr && strncmp(first, "#!", 2) == 0) line = first + 2;
        fclose(fp);
    }
    std::vector<std::string> words;
    size_t at = 0;
    // "/usr/bin/perl -w\n" gives the two words "/usr/bin/perl" and "-w". If no white space follows
    // the last word, end is npos: substr takes the rest and the next search ends the loop.
    while ((at = line.find_first_not_of(" \t\r\n", at)) != std::string::npos) {
        const size_t end = line.find_first_of(" \t\r\n", at);
        words.push_back(line.substr(at, end - at));
        at = end;
    }
    return words;
}

pid_t spawn_process(client_connection* conn, const char* program, cgi_environment* env, int in_fd, int out_fd,
                    const char* dir) {
    std::string script = std::string(dir) + "/" + program;
    std::vector<std::string> words = interpreter_for(conn, script.c_str());
    // This text is for the log message only; the child gets the separate words of argv, so spaces
    // in the script path do no harm.
    std::string command_line;
    for (const std::string& word : words) command_line += word + " ";
    command_line += script;
    // The child starts in dir, so the script is named by its full path.
    char resolved[PATH_MAX];
    if (realpath(script.c_str(), resolved) != nullptr) script = resolved;
    words.push_back(script);
    std::vector<char*> argv;
    // The pointers are taken only after the last push_back, because a growing vector moves its
    // strings and would leave earlier pointers dangling. words has to outlive the spawn call.
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    int error = 0;
    const pid_t pid = spawn_child(argv.data(), env->vars, in_fd, out_fd, dir, &error);
    if (pid < 0) log_error(conn, "%s: CreateProcess(%s): %d", "spawn_process", command_line.c_str(), error);
    return pid;
}

// Splits the header lines of a zero-terminated CGI head in place, as request headers are split.
int parse_cgi_headers(char* buf, request_header* headers) {
    int count = 0;
    while (count < MAX_REQUEST_HEADERS) {
        char* name = buf;
        // "Status: 404 Not Found\r\n" gives the name "Status" and the value "404 Not Found". The
        // whole run of separators is zeroed, which ends the name, and parsing stops where no
        // separator is left or the name would be empty.
        char* end = strpbrk(buf, ": ");
        if (end == nullptr || end == name) break;
        buf = end + strspn(end, ": ");
        memset(end, 0, static_cast<size_t>(buf - end));
        char* value = buf;
        end = strpbrk(buf, "\r\n");
        if (end == nullptr) {
            buf += strlen(buf);
        } else {
            // Any run of CR and LF counts as one line end, so programs that write a bare "\n" are
            // read the same way as those writing "\r\n".
            buf = end + strspn(end, "\r\n");
            memset(end, 0, static_cast<size_t>(buf - end));
        }
        headers[count].name = name;
        headers[count].value = value;
        ++count;
    }
    return count;
}

// Writing to a program that has already exited raises SIGPIPE, which would end the server: the signal
// is held back on this thread while the body is written, and discarded.
bool forward_body_to_program(client_connection* conn, FILE* in) {
    sigset_t pipe_only;
    sigset_t previous;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
    const bool forwarded = forward_request_body(conn, write_to_file, in);
    if (!sigismember(&previous, SIGPIPE)) {
        const timespec no_wait{0, 0};
        while (sigtimedwait(&pipe_only, nullptr, &no_wait) > 0) {
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
    return forwarded;
}

void relay_program_output(client_connection* conn, int out_fd) {
    char buf[512];
    int len = 0;
    int head_len = 0;
    // The complete head has to fit in the 512 bytes of buf. If the buffer fills or the output ends
    // before that, the client gets a 500 reply.
    while (len < static_cast<int>(sizeof(buf)) && head_len <= 0) {
        const int n = read_child_output(conn->ctx, out_fd, buf + len, static_cast<int>(sizeof(buf)) - len);
        if (n <= 0) break;
        len += n;
        head_len = request_head_length(buf, len);
    }
    if (head_len <= 0) {
        reply_error(conn, 500, "Internal Server Error", "CGI program sent malformed HTTP headers: [%.*s]",
                    len, buf);
        return;
    }
    // The parser writes zeros into its input, so it works on a copy and buf keeps the body bytes
    // read along with the head. The last byte of the head is replaced by the terminating zero.
    char head[sizeof(buf) + 1];
    memcpy(head, buf, static_cast<size_t>(head_len));
    head[head_len - 1] = '\0';
    request_header headers[MAX_REQUEST_HEADERS];
    const int count = parse_cgi_headers(head, headers);
    int status = 200;
    bool has_length = false;
    for (int i = 0; i < count; ++i) {
        // atoi stops at the first non-digit, so "404 Not Found" gives 404. If the program sends
        // several Status lines the last one counts; with none the status stays 200.
        if (strcasecmp(headers[i].name, "Status") == 0) status = atoi(headers[i].value);
        if (strcasecmp(headers[i].name, "Content-Length") == 0) has_length = true;
    }
    conn->request.status_code = status;
    conn_printf(conn, "HTTP/1.1 %d OK\r\n", status);
    for (int i = 0; i < count; ++i) conn_printf(conn, "%s: %s\r\n", headers[i].name, headers[i].value);
    conn_printf(conn, "\r\n");

    bool client_ok = true;
    // The last read may have gone past the head: with len 300 and head_len 120, the 180 bytes
    // after it are body and have to go out before anything more is read.
    if (len > head_len) {
        const int sent = conn_write(conn, buf + head_len, static_cast<size_t>(len - head_len));
        conn->num_bytes_sent += sent;
        client_ok = sent == len - head_len;
    }
    // A short write means the client can take no more, so reading stops even if the program is
    // still producing; run_cgi then ends the program.
    while (client_ok) {
        const int n = read_child_output(conn->ctx, out_fd, buf, static_cast<int>(sizeof(buf)));
        if (n <= 0) break;
        const int sent = conn_write(conn, buf, static_cast<size_t>(n));
        conn->num_bytes_sent += sent;
        client_ok = sent == n;
    }
    // Without a Content-Length from the program, nothing in the head tells the client where the
    // body stops.
    if (!has_length) end_unframed_reply(conn);
}

}  // namespace

int read_child_output(const server_context* ctx, int fd, char* buf, int len) {
    if (!wait_readable(ctx, fd, 0)) return -1;
    for (;;) {
        const ssize_t n = read(fd, buf, static_cast<size_t>(len));
        if (n < 0 && errno == EINTR) continue;
        return static_cast<int>(n);
    }
}

void run_cgi(client_connection* conn, const char* path) {
    cgi_environment env;
    // "/srv/www/run.cgi" splits into "/srv/www" and "run.cgi". For "/run.cgi" the directory part
    // is empty and becomes "/"; a path without a slash runs in ".".
    const char* slash = strrchr(path, '/');
    std::string dir = slash == nullptr ? "." : std::string(path, static_cast<size_t>(slash - path));
    if (dir.empty()) dir = "/";
    const char* program = slash == nullptr ? path : slash + 1;
    build_cgi_environment(conn, path, program, &env);

    // Starting at -1 lets the failure path close just the ends that were opened when only the
    // second pipe2 fails.
    int to_program[2] = {-1, -1};
    int from_program[2] = {-1, -1};
    if (pipe2(to_program, O_CLOEXEC) != 0 || pipe2(from_program, O_CLOEXEC) != 0) {
        reply_error(conn, 500, "Internal Server Error", "Cannot create CGI pipe: %s", strerror(errno));
        for (int fd : {to_program[0], to_program[1], from_program[0], from_program[1]}) {
            if (fd >= 0) close(fd);
        }
        return;
    }
    const pid_t pid = spawn_process(conn, program, &env, to_program[0], from_program[1], dir.c_str());
    // The child has its own copies of these ends. If the server kept the write end of from_program
    // open, reading the output would never reach its end.
    close(to_program[0]);
    close(from_program[1]);
    FILE* in = pid < 0 ? nullptr : fdopen(to_program[1], "wb");
    if (pid >= 0 && in == nullptr) {
        reply_error(conn, 500, "Internal Server Error", "fopen: %s", strerror(errno));
    }
    if (in != nullptr) {
        // Unbuffered, each write happens inside forward_body_to_program while SIGPIPE is blocked,
        // and the fclose below has nothing left to flush outside that protection.
        setvbuf(in, nullptr, _IONBF, 0);
        const bool body_ok =
            strcmp(conn->request.request_method, "POST") != 0 || forward_body_to_program(conn, in);
        fclose(in);  // the program sees the end of its input
        if (body_ok) relay_program_output(conn, from_program[0]);
    } else {
        // No stream took over this descriptor, so it has to be closed directly; in the other
        // branch fclose closes it.
        close(to_program[1]);
    }
    close(from_program[0]);
    reap_child(pid);
}
