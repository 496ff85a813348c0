// Runs a test binary in a network namespace of its own with only its loopback up, so that the ports of
// the pool it binds are not shared with anything else on the machine: no other test's listening sockets,
// and none of the time-wait entries that closed connections leave on a port for a minute (which make
// the bind probe refuse that port). Needs root; elsewhere the tests run on the machine's own network.
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

namespace {

bool enterPrivateNetwork() {
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) return false;
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP;
    up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    if (fd >= 0) close(fd);
    return up;
}

// Set up from the main thread before any test runs, so every thread the tests start inherits it.
class PrivateNetwork : public ::testing::Environment {
  public:
    void SetUp() override {
        if (!enterPrivateNetwork())
            std::fprintf(stderr, "note: running on the machine's network; pool ports may be in use\n");
    }
};

[[maybe_unused]] ::testing::Environment* const privateNetwork =
    ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

}  // namespace
