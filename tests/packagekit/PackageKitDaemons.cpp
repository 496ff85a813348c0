// The private PackageKit of the tests. The mount namespace is entered once per process (unshare on the
// main thread, before any daemon starts: children inherit it); each fixture mounts fresh folders over
// PackageKit's library, cache and backend folders and takes them away again at its end. The backend
// folder holds copies of the backends Debian installed beside this build's test backend, so that
// --backend names either.
#include "tests/packagekit/PackageKitDaemons.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace pktest {

namespace {

using namespace std::chrono_literals;

constexpr const char* kBackendFolder = "/usr/lib/x86_64-linux-gnu/packagekit-backend";
// Each folder mounted over and the name of its temporary stand-in.
const std::pair<const char*, const char*> kMountedFolders[] = {
    {"/var/lib/PackageKit", "lib"}, {"/var/cache/PackageKit", "cache"}, {kBackendFolder, "backends"}};

bool enterPrivateMounts(std::string& problem) {
    static int entered = 0;  // 1 done, -1 failed
    if (entered == 0) {
        entered =
            ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0
                ? 1
                : -1;
    }
    if (entered < 0) problem = std::string("no private mount namespace: ") + strerror(errno);
    return entered > 0;
}

pid_t spawn(const std::vector<std::string>& arguments, const std::string& logFile,
            const std::string& busAddress) {
    const pid_t child = ::fork();
    if (child != 0) return child;
    const int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (log >= 0) {
        ::dup2(log, 1);
        ::dup2(log, 2);
    }
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const std::string variable = "DBUS_SYSTEM_BUS_ADDRESS=" + busAddress;
    char* environment[] = {const_cast<char*>(variable.c_str()),
                           const_cast<char*>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"),
                           const_cast<char*>("LANG=C.UTF-8"), nullptr};
    ::execve(argv[0], argv.data(), environment);
    ::_exit(127);
}

void stopChild(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    for (int poll = 0; poll < 100; ++poll) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        std::this_thread::sleep_for(50ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
}

}  // namespace

PackageKitDaemons::PackageKitDaemons(std::string backend) : backend_(std::move(backend)) {
    if (::geteuid() != 0) {
        problem_ = "the PackageKit tests need root (they run packagekitd in a private mount namespace)";
        return;
    }
    for (const char* program :
         {"/usr/bin/dbus-daemon", "/usr/lib/polkit-1/polkitd", "/usr/libexec/packagekitd"}) {
        if (::access(program, X_OK) != 0) {
            problem_ = std::string(program) + " is missing (packages dbus-daemon, polkitd, packagekit)";
            return;
        }
    }
    if (!enterPrivateMounts(problem_)) return;
    std::error_code error;
    const auto backends = folder_.path() / "backends";
    std::filesystem::create_directories(backends);
    std::filesystem::copy(kBackendFolder, backends, error);
    if (!error) {
        std::filesystem::copy_file(PSERVER_TEST_BACKEND,
                                   backends / std::filesystem::path(PSERVER_TEST_BACKEND).filename(), error);
    }
    if (error) {
        problem_ = "cannot gather the backends in a temporary folder: " + error.message();
        return;
    }
    for (const auto& [target, name] : kMountedFolders) {
        const auto source = folder_.path() / name;
        std::filesystem::create_directories(source);
        if (!std::filesystem::is_directory(target) ||
            ::mount(source.c_str(), target, nullptr, MS_BIND, nullptr) != 0) {
            problem_ = std::string("cannot mount a temporary folder over ") + target;
            return;
        }
        ++mounted_;
    }
    // Clients of other users (the agent as nobody) reach the bus's socket in this folder.
    std::filesystem::permissions(folder_.path(), std::filesystem::perms(0755));
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", busAddress().c_str(), 1);
    bus_ = spawn({"/usr/bin/dbus-daemon", "--config-file=" + std::string(PSERVER_SYSTEM_BUS_CONFIG),
                  "--address=" + busAddress(), "--nofork", "--nopidfile"},
                 (folder_.path() / "dbus-daemon.log").string(), busAddress());
    const auto socket = folder_.path() / "system_bus_socket";
    for (int poll = 0; poll < 100 && !std::filesystem::exists(socket); ++poll)
        std::this_thread::sleep_for(20ms);
    polkit_ = spawn({"/usr/lib/polkit-1/polkitd", "--no-debug"}, (folder_.path() / "polkitd.log").string(),
                    busAddress());
    if (!waitForName("org.freedesktop.PolicyKit1", true)) {
        problem_ = "polkitd did not take its name on the private bus\n" + logs();
        return;
    }
    if (!startPackageKit()) problem_ = "packagekitd did not take its name on the private bus\n" + logs();
}

PackageKitDaemons::~PackageKitDaemons() {
    stopChild(packageKit_);
    stopChild(polkit_);
    stopChild(bus_);
    for (int i = mounted_ - 1; i >= 0; --i) ::umount2(kMountedFolders[i].first, MNT_DETACH);
}

void PackageKitDaemons::steer(const std::string& keyFile) {
    testsupport::writeFile(folder_.path() / "lib" / "pserver-test-backend.conf", keyFile);
}

std::string PackageKitDaemons::busAddress() const {
    return "unix:path=" + (folder_.path() / "system_bus_socket").string();
}

bool PackageKitDaemons::startPackageKit() {
    // PackageKit refuses to refresh while it thinks the machine is offline, and the tests run in a network
    // namespace with loopback only: packagekitd gets a namespace of its own whose default route leads
    // into a veth pair that goes nowhere. Its bus is a socket file, which any namespace reaches.
    const std::string network =
        "ip link set lo up && ip link add pk0 type veth peer name pk1 && ip addr add 192.0.2.1/24 dev pk0 && "
        "ip link set pk0 up && ip link set pk1 up && ip route add default via 192.0.2.2 && ";
    packageKit_ = spawn({"/usr/bin/unshare", "--net", "/bin/sh", "-c",
                         network + "exec /usr/libexec/packagekitd --backend=" + backend_ +
                             " --keep-environment --disable-timer"},
                        (folder_.path() / "packagekitd.log").string(), busAddress());
    return waitForName("org.freedesktop.PackageKit", true);
}

void PackageKitDaemons::stopPackageKit() {
    stopChild(packageKit_);
    waitForName("org.freedesktop.PackageKit", false);
}

bool PackageKitDaemons::waitForName(const char* name, bool present) {
    for (int poll = 0; poll < 100; ++poll) {
        sd_bus* bus = nullptr;
        bool has = false;
        if (sd_bus_open_system(&bus) >= 0) {
            sd_bus_error error = SD_BUS_ERROR_NULL;
            sd_bus_message* reply = nullptr;
            int answer = 0;
            if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus", "NameHasOwner", &error, &reply, "s", name) >= 0 &&
                sd_bus_message_read(reply, "b", &answer) >= 0) {
                has = answer != 0;
            }
            sd_bus_message_unref(reply);
            sd_bus_error_free(&error);
        }
        sd_bus_flush_close_unref(bus);
        if (has == present) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

std::string PackageKitDaemons::logs() const {
    std::string text;
    for (const char* name : {"dbus-daemon.log", "polkitd.log", "packagekitd.log"}) {
        text += std::string("--- ") + name + "\n" + testsupport::readFile(folder_.path() / name);
    }
    return text;
}

}  // namespace pktest
