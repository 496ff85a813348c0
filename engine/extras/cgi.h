// CGI/1.1 programs: the environment block, starting a child process on pipes and relaying its reply.
// Also the child start used by SSI #exec. Children run in their own process group with only their
// standard input, output and error open; each worker waits only for its own child.
#pragma once

#include <sys/types.h>

#include <cstdarg>

#include "engine/context.h"

enum { CGI_ENVIRONMENT_SIZE = 4096, CGI_MAX_VARIABLES = 64 };

// The variables handed to a CGI program: "NAME=value" texts back to back in buf, each zero-terminated,
// and vars pointing at them, ended by a null pointer.
struct cgi_environment {
    char buf[CGI_ENVIRONMENT_SIZE];
    int len;
    char* vars[CGI_MAX_VARIABLES];
    int nvars;
};

// Adds one formatted variable when it fits (2 bytes of buf stay free) and fewer than 62 are present;
// otherwise leaves it out.
void cgi_env_add(cgi_environment* env, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Fills env for the request on conn whose program is at path (program: its file name).
void build_cgi_environment(client_connection* conn, const char* path, const char* program,
                           cgi_environment* env);

// Starts argv[0] (searched on PATH when it has no "/") with standard input in_fd, standard output
// out_fd, standard error /dev/null, every other descriptor closed, in a new process group and, when dir
// is given, in that directory. The child's pid, or -1 with *error set.
pid_t spawn_child(char* const* argv, char* const* envp, int in_fd, int out_fd, const char* dir, int* error);

// One read of a child's output pipe, waiting in short slices so that the engine's stop ends the wait:
// bytes read, 0 at the end of the output, -1 on error or stop.
int read_child_output(const server_context* ctx, int fd, char* buf, int len);

// Ends the child's process group and collects the child's exit status.
void reap_child(pid_t pid);
