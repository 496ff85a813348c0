// packagekit_daemons [--backend NAME] COMMAND [ARGUMENT...]: runs a command beside the tests' private
// PackageKit (PackageKitDaemons: dbus-daemon, polkitd, packagekitd with Debian's dummy backend unless
// another is named), with DBUS_SYSTEM_BUS_ADDRESS naming its bus, and stops every daemon when the
// command ends or this program is told to stop. For the browser test and the bench, so that the
// daemons' steps are written once. Exits with the command's status (1 when the daemons do not start).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/packagekit/PackageKitDaemons.h"

namespace {

volatile sig_atomic_t gChild = -1;

void forward(int signal) {
    if (gChild > 0) ::kill(gChild, signal);
}

}  // namespace

int main(int argc, char** argv) {
    int first = 1;
    std::string backend = "dummy";
    if (argc > 2 && std::strcmp(argv[1], "--backend") == 0) {
        backend = argv[2];
        first = 3;
    }
    if (first >= argc) {
        std::fprintf(stderr, "usage: %s [--backend NAME] COMMAND [ARGUMENT...]\n", argv[0]);
        return 2;
    }
    // A stop asked for while the command runs reaches the command; the daemons stop after it.
    struct sigaction action {};
    action.sa_handler = forward;
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &action, nullptr);
    pktest::PackageKitDaemons daemons(backend);
    if (!daemons.problem().empty()) {
        std::fprintf(stderr, "packagekit_daemons: %s\n", daemons.problem().c_str());
        return 1;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::execvp(argv[first], argv + first);
        std::fprintf(stderr, "packagekit_daemons: cannot run %s: %s\n", argv[first], std::strerror(errno));
        ::_exit(127);
    }
    gChild = child;
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    gChild = -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}
