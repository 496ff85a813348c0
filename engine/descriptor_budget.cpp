// The descriptor limit read at each question (the agent may raise its soft limit before the engine
// starts, and reading it costs one system call), and what it allows: the reserve's line and the cap on
// waiting connections. The line is asked of a descriptor just made (an accepted connection) or of a
// probe duplicated and closed at once (an upgrade to a web socket).
#include "engine/descriptor_budget.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "engine/connection_io.h"
#include "engine/engine.h"

int descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return INT_MAX;
    return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, INT_MAX));
}

int descriptor_reserve_line() {
    const int limit = descriptor_limit();
    return limit - std::clamp(limit / 16, 8, 1024);
}

bool descriptor_in_reserve(int fd) {
    return fd >= descriptor_reserve_line();
}

int waiting_connections_cap() {
    const int limit = descriptor_limit();
    return std::clamp(limit / 2, 16, static_cast<int>(WAITING_CONNECTIONS_MAX));
}

int conn_descriptors_in_reserve(client_connection* conn) {
    const int sock = connection_socket(conn);
    if (sock < 0) return 0;
    // The lowest free descriptor now; none at all is the reserve spent too.
    const int probe = fcntl(sock, F_DUPFD_CLOEXEC, 0);
    if (probe < 0) return 1;
    close(probe);
    return descriptor_in_reserve(probe) ? 1 : 0;
}
