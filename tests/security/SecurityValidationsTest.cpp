// Caller validation against real connections: the test listens on an ephemeral loopback port, client
// processes connect to it under chosen uids, and the verdict for each accepted connection is checked,
// also from a server process running as an unprivileged user. Switching users needs root (CI runs as
// root); those tests skip themselves otherwise.
#include "front/LinuxSecurityValidations.h"
#include "front/SecurityValidations.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/LoopbackSocket.h"

#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace {

// Falls back to 65534 when the system has no account by that name, so the tests still get a uid
// that differs from root and from kOtherUid.
uid_t nobodyUid() {
    const passwd* entry = getpwnam("nobody");
    return entry != nullptr ? entry->pw_uid : 65534;
}
// A second unprivileged user; it needs no account, only a number.
constexpr uid_t kOtherUid = 40123;

// Drops from root to the given uid for good: real, effective and saved ids all change, so there is
// no way back, and callers run it in a forked child. Groups and gid go first because a process
// that has given up uid 0 may no longer change them. The uid's number serves as the gid too. The
// first failing call stops the chain and gives false.
bool becomeUser(uid_t uid) {
    const gid_t gid = static_cast<gid_t>(uid);
    return setgroups(0, nullptr) == 0 && setresgid(gid, gid, gid) == 0 && setresuid(uid, uid, uid) == 0;
}

// Both ends of one accepted connection, host order, as the front hands them to validate.
struct Connection {
    // Belongs to the LoopbackServer that accepted it and is closed there; copies of this struct
    // merely borrow it.
    int fd = -1;
    uint32_t clientAddress = 0;
    int32_t clientPort = 0;
    uint32_t serverAddress = 0;
    int32_t serverPort = 0;
};

// Keeps each accepted connection open until its own destruction, so the server's end is still in
// the kernel's tables while a test looks up owners.
class LoopbackServer {
  public:
    LoopbackServer() : fd(loopback::listenLoopback()) {
        // A constructor cannot use gtest's ASSERT macros, which return from the function, so a
        // failed set-up ends the process.
        if (fd < 0) std::abort();
        // The port is read back from the bound socket, since the kernel chose it.
        port = static_cast<uint16_t>(loopback::localPort(fd));
    }
    ~LoopbackServer() {
        for (const Connection& connection : accepted) close(connection.fd);
        close(fd);
    }
    // A copy would close the same descriptors a second time.
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // Blocks until a connection is queued. Callers therefore first check that the client
    // connected; otherwise this would wait forever. Connections come out in the order they were
    // made, so tests that need to know whose connection they hold accept right after creating each
    // client.
    Connection accept() {
        Connection connection;
        sockaddr_in client{}, server{};
        socklen_t length = sizeof client;
        connection.fd = ::accept4(fd, reinterpret_cast<sockaddr*>(&client), &length, SOCK_CLOEXEC);
        // accept4 wrote the size of the client's address into length, so it is set anew for the
        // next call.
        length = sizeof server;
        getsockname(connection.fd, reinterpret_cast<sockaddr*>(&server), &length);
        connection.clientAddress = ntohl(client.sin_addr.s_addr);
        connection.clientPort = ntohs(client.sin_port);
        connection.serverAddress = ntohl(server.sin_addr.s_addr);
        connection.serverPort = ntohs(server.sin_port);
        accepted.push_back(connection);
        return connection;
    }

    uint16_t port = 0;

  private:
    int fd;
    std::vector<Connection> accepted;
};

// The order is client port, client address, server address, server port. All four are plain
// integers, so the compiler would not notice a swapped pair.
bool validate(const Connection& connection) {
    return SecurityValidations::getInstance()->validate(connection.clientPort, connection.clientAddress,
                                                        connection.serverAddress, connection.serverPort);
}

// A process that connects to the server as the given user (or as the test's own user) and keeps its
// connection open until it is released. With `closeAtOnce` it closes the connection right away and
// stays alive, so that only the connection is gone.
class ClientProcess {
  public:
    // The defaults describe a client that stays the test's own user, lets the kernel pick its
    // address and port, and holds its connection open. The setters return the object itself so
    // that they can be chained on a temporary, which lives until the ClientProcess constructor has
    // returned.
    struct Options {
        std::optional<uid_t> uid;
        std::optional<uint32_t> bindAddress;  // host order
        uint16_t bindPort = 0;
        bool closeAtOnce = false;
        bool resetOnClose = false;
        // Takes its own path in connectAsChild, where the bind and close options have no effect.
        bool mappedIpv6 = false;

        Options& asUser(uid_t user) {
            uid = user;
            return *this;
        }
        Options& from(uint32_t address, uint16_t port = 0) {
            bindAddress = address;
            bindPort = port;
            return *this;
        }
        // A dual-stack IPv6 socket connecting to ::ffff:127.0.0.1 (no bind).
        Options& overMappedIpv6() {
            mappedIpv6 = true;
            return *this;
        }
        Options& closedAtOnce(bool reset) {
            closeAtOnce = true;
            resetOnClose = reset;
            return *this;
        }
    };

    // Returns once the child has reported whether it connected. The child sends one character
    // through the ready pipe, then sleeps on the release pipe, on which nothing is ever written:
    // the parent closing its end is the signal to leave.
    ClientProcess(uint16_t serverPort, const Options& options) {
        int ready[2], release[2];
        if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(release, O_CLOEXEC) != 0) std::abort();
        pid = fork();
        if (pid == 0) {
            close(ready[0]);
            // Holding its own copy of the write end, the child would never see end of file on the
            // release pipe and would sleep on.
            close(release[1]);
            char verdict = connectAsChild(serverPort, options) ? '1' : '0';
            (void)!write(ready[1], &verdict, 1);
            char ignored;
            (void)!read(release[0], &ignored, 1);
            // Leaves without running the exit handlers or flushing the stdio buffers inherited
            // from the test process. The kernel closes the client socket here, if it is still
            // open.
            _exit(0);
        }
        // With the parent's copy closed, a child that dies before reporting gives end of file, and
        // so connected == false, instead of a read that hangs.
        close(ready[1]);
        close(release[0]);
        releaseFd = release[1];
        char verdict = '0';
        connected = read(ready[0], &verdict, 1) == 1 && verdict == '1';
        close(ready[0]);
    }
    // Clients must go in the reverse order of their creation, as locals do. A later child inherits
    // the earlier clients' releaseFd through fork, so an earlier child sees end of file only after
    // the later one has exited; the other way round, waitpid would block.
    ~ClientProcess() {
        // Must come before waitpid, which waits for the exit that this close brings about.
        close(releaseFd);
        int status = 0;
        waitpid(pid, &status, 0);
    }
    ClientProcess(const ClientProcess&) = delete;
    ClientProcess& operator=(const ClientProcess&) = delete;

    // When true, the handshake is complete and LoopbackServer::accept has a connection to take.
    bool connected = false;

  private:
    // Runs in the child. Unless closeAtOnce is set, the connected descriptor stays open on return
    // and lasts until the process exits.
    static bool connectAsChild(uint16_t serverPort, const Options& options) {
        // The switch comes before the socket is created, because the kernel records the creator's
        // uid as the socket's owner.
        if (options.uid && !becomeUser(*options.uid)) return false;
        if (options.mappedIpv6) return loopback::connectMappedIpv6(serverPort) >= 0;
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (options.bindAddress) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_addr.s_addr = htonl(*options.bindAddress);
            local.sin_port = htons(options.bindPort);
            // Fails when the address and port are already taken; the test that reuses another
            // client's port counts on getting false here.
            if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return false;
        }
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        server.sin_port = htons(serverPort);
        if (connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) return false;
        if (options.resetOnClose) {
            // Lingering switched on with a time of zero makes close send a reset and drop the
            // socket at once, instead of the usual orderly shutdown.
            linger abort{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        }
        if (options.closeAtOnce) close(fd);
        return true;
    }

    pid_t pid = -1;
    int releaseFd = -1;
};

using ClientOptions = ClientProcess::Options;

// The verdicts for the connections, made in a child process running as `uid`.
std::vector<bool> validateAsUser(uid_t uid, const std::vector<Connection>& connections) {
    // The child writes one character per connection, in the order given, and the parent reads
    // until end of file, so verdict i belongs to connections[i].
    int results[2];
    if (pipe2(results, O_CLOEXEC) != 0) std::abort();
    pid_t pid = fork();
    if (pid == 0) {
        close(results[0]);
        // Exit status 2 fails the check on the status below, and no verdicts are returned.
        if (!becomeUser(uid)) _exit(2);
        for (const Connection& connection : connections) {
            char verdict = validate(connection) ? '1' : '0';
            (void)!write(results[1], &verdict, 1);
        }
        _exit(0);
    }
    // The read loop ends only when no write end is left open, the parent's own included.
    close(results[1]);
    std::vector<bool> verdicts;
    char verdict;
    while (read(results[0], &verdict, 1) == 1) verdicts.push_back(verdict == '1');
    close(results[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // EXPECT rather than ASSERT, which cannot be used in a function that returns a value.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the validating process could not switch user";
    return verdicts;
}

class CallerValidationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running.
        if (geteuid() != 0) GTEST_SKIP() << "switching users needs root";
    }
    // Fresh for each test, and destroyed after the clients, which are locals of the test body.
    LoopbackServer server;
};

TEST_F(CallerValidationTest, ClientOfAnotherUnprivilegedUserIsRefused) {
    ClientProcess client(server.port, ClientOptions().asUser(nobodyUid()));
    ASSERT_TRUE(client.connected);
    EXPECT_FALSE(validate(server.accept()));
}

// With default options the child keeps the test's uid, which is 0 once SetUp has passed.
TEST_F(CallerValidationTest, RootClientIsServed) {
    ClientProcess client(server.port, ClientOptions());
    ASSERT_TRUE(client.connected);
    EXPECT_TRUE(validate(server.accept()));
}

// On loopback both ends of a connection are sockets of the same host, and only the order of the
// address pairs tells them apart. The ends have different owners here, so finding the wrong one
// shows in the uid.
TEST_F(CallerValidationTest, BothLookupsFindTheClientsOwnSocketAndNotTheServersEnd) {
    ClientProcess client(server.port, ClientOptions().asUser(nobodyUid()));
    ASSERT_TRUE(client.connected);
    const Connection connection = server.accept();
    bool netlinkAnswered = false;
    EXPECT_EQ(LinuxSecurityValidations::findSocketOwnerByNetlink(
                  connection.clientAddress, connection.clientPort, connection.serverAddress,
                  connection.serverPort, &netlinkAnswered),
              nobodyUid());
    EXPECT_TRUE(netlinkAnswered);
    EXPECT_EQ(
        LinuxSecurityValidations::findSocketOwnerInProcTable(connection.clientAddress, connection.clientPort,
                                                             connection.serverAddress, connection.serverPort),
        nobodyUid());
    // Asked the other way round, both find the server's accepted socket, owned by the test.
    EXPECT_EQ(LinuxSecurityValidations::findSocketOwnerByNetlink(
                  connection.serverAddress, connection.serverPort, connection.clientAddress,
                  connection.clientPort, &netlinkAnswered),
              geteuid());
    EXPECT_EQ(
        LinuxSecurityValidations::findSocketOwnerInProcTable(connection.serverAddress, connection.serverPort,
                                                             connection.clientAddress, connection.clientPort),
        geteuid());
}

TEST_F(CallerValidationTest, ServerOfAnUnprivilegedUserServesThatUserAndRootOnly) {
    ClientProcess sameUser(server.port, ClientOptions().asUser(kOtherUid));
    ASSERT_TRUE(sameUser.connected);
    const Connection sameUserConnection = server.accept();
    ClientProcess otherUser(server.port, ClientOptions().asUser(nobodyUid()));
    ASSERT_TRUE(otherUser.connected);
    const Connection otherUserConnection = server.accept();
    ClientProcess root(server.port, ClientOptions());
    ASSERT_TRUE(root.connected);
    const Connection rootConnection = server.accept();

    // Run as kOtherUid, the validator accepts its own user and root and refuses the third user.
    EXPECT_EQ(validateAsUser(kOtherUid, {sameUserConnection, otherUserConnection, rootConnection}),
              (std::vector<bool>{true, false, true}));
}

// The server listens on IPv4 only; an IPv6 program reaches it through the v4-mapped address, and the
// server sees an ordinary connection from 127.0.0.1.
TEST_F(CallerValidationTest, ClientsThroughTheV4MappedAddressAreJudgedByTheirOwner) {
    ClientProcess root(server.port, ClientOptions().overMappedIpv6());
    ASSERT_TRUE(root.connected);
    const Connection rootConnection = server.accept();
    ClientProcess other(server.port, ClientOptions().asUser(nobodyUid()).overMappedIpv6());
    ASSERT_TRUE(other.connected);
    const Connection otherConnection = server.accept();
    ASSERT_EQ(rootConnection.clientAddress, INADDR_LOOPBACK);

    EXPECT_TRUE(validate(rootConnection));
    EXPECT_FALSE(validate(otherConnection));
    // The first pair fixes the element type, so the second can be written in bare braces.
    for (const auto& [connection, owner] :
         {std::pair{rootConnection, geteuid()}, {otherConnection, nobodyUid()}}) {
        bool netlinkAnswered = false;
        EXPECT_EQ(LinuxSecurityValidations::findSocketOwnerByNetlink(
                      connection.clientAddress, connection.clientPort, connection.serverAddress,
                      connection.serverPort, &netlinkAnswered),
                  owner);
        EXPECT_TRUE(netlinkAnswered);
        EXPECT_EQ(LinuxSecurityValidations::findSocketOwnerInProcTable(
                      connection.clientAddress, connection.clientPort, connection.serverAddress,
                      connection.serverPort),
                  owner);
    }
}

TEST_F(CallerValidationTest, ServerOfAnUnprivilegedUserServesItsV4MappedClientsOnly) {
    ClientProcess sameUser(server.port, ClientOptions().asUser(kOtherUid).overMappedIpv6());
    ASSERT_TRUE(sameUser.connected);
    const Connection sameUserConnection = server.accept();
    ClientProcess otherUser(server.port, ClientOptions().asUser(nobodyUid()).overMappedIpv6());
    ASSERT_TRUE(otherUser.connected);
    const Connection otherUserConnection = server.accept();

    EXPECT_EQ(validateAsUser(kOtherUid, {sameUserConnection, otherUserConnection}),
              (std::vector<bool>{true, false}));
}

TEST_F(CallerValidationTest, SocketThatOnlySharesTheClientsPortDoesNotStandInForIt) {
    // A root process holds a connection from 127.0.0.2:P; the refused caller then connects from
    // 127.0.0.1:P, the same port on another address. While other tests run, some other socket may
    // already hold P on 127.0.0.1, so a few ports are tried.
    for (int attempt = 0; attempt < 20; ++attempt) {
        ClientProcess root(server.port, ClientOptions().from(0x7F000002));
        ASSERT_TRUE(root.connected);
        const Connection rootConnection = server.accept();
        ClientProcess caller(server.port,
                             ClientOptions()
                                 .asUser(nobodyUid())
                                 .from(INADDR_LOOPBACK, static_cast<uint16_t>(rootConnection.clientPort)));
        // Nothing is queued for a client that failed to connect, so accept would block. Moving on
        // ends both processes, and the next attempt gets a newly picked P.
        if (!caller.connected) continue;
        const Connection callerConnection = server.accept();
        ASSERT_EQ(callerConnection.clientPort, rootConnection.clientPort);

        // The two connections differ in the client address alone. A lookup that went by port could
        // take root's socket for the caller's, so both verdicts are checked while both are open.
        EXPECT_TRUE(validate(rootConnection));
        EXPECT_FALSE(validate(callerConnection));
        return;
    }
    FAIL() << "no port of 127.0.0.2 was also free on 127.0.0.1";
}

TEST_F(CallerValidationTest, ConnectionClosedBeforeValidationIsRefused) {
    // Closed by its root owner, the client's socket lingers without an owner (which the kernel reports as
    // uid 0), or is gone at once after a reset.
    for (bool reset : {false, true}) {
        // The client runs as root, which is served while its connection lives, so a refusal here
        // comes from the connection being gone.
        ClientProcess client(server.port, ClientOptions().closedAtOnce(reset));
        ASSERT_TRUE(client.connected);
        // On Linux a completed handshake stays in the accept queue after the client closes or
        // resets, so this still returns the client's address and port.
        const Connection connection = server.accept();
        EXPECT_FALSE(validate(connection)) << (reset ? "reset" : "closed");
        bool netlinkAnswered = false;
        // No owner must come back as nullopt; a uid of 0 would pass for root.
        EXPECT_EQ(LinuxSecurityValidations::findSocketOwnerByNetlink(
                      connection.clientAddress, connection.clientPort, connection.serverAddress,
                      connection.serverPort, &netlinkAnswered),
                  std::nullopt);
        EXPECT_EQ(LinuxSecurityValidations::findSocketOwnerInProcTable(
                      connection.clientAddress, connection.clientPort, connection.serverAddress,
                      connection.serverPort),
                  std::nullopt);
    }
}

TEST(SecurityValidationsInstanceTest, ConcurrentFirstUsersShareOneInstance) {
    // Each thread writes its own element, so the vector needs no lock.
    std::vector<SecurityValidations*> seen(8);
    {
        // The jthreads join at the end of this block, so all eight writes are done before the
        // results are read.
        std::vector<std::jthread> threads;
        for (size_t index = 0; index < seen.size(); ++index)
            threads.emplace_back([&seen, index] { seen[index] = SecurityValidations::getInstance(); });
    }
    EXPECT_NE(seen[0], nullptr);
    EXPECT_EQ(std::set<SecurityValidations*>(seen.begin(), seen.end()).size(), 1u);
}

// Port 1 is valid but has no such connection; 0, 70000 and -5 lie outside 1 to 65535. Cut to 16
// bits, 70000 would become 4464 and -5 would become 65531, both ordinary ports.
TEST(SecurityValidationsInstanceTest, UnknownConnectionOrInvalidPortsAreRefused) {
    LoopbackServer server;
    SecurityValidations* validations = SecurityValidations::getInstance();
    EXPECT_FALSE(validations->validate(1, INADDR_LOOPBACK, INADDR_LOOPBACK, server.port));
    EXPECT_FALSE(validations->validate(0, INADDR_LOOPBACK, INADDR_LOOPBACK, server.port));
    EXPECT_FALSE(validations->validate(70000, INADDR_LOOPBACK, INADDR_LOOPBACK, server.port));
    EXPECT_FALSE(validations->validate(-5, INADDR_LOOPBACK, INADDR_LOOPBACK, server.port));
}

// Client and server are the same process, so this needs no user switch and runs without root as
// well. The kernel completes the connect before accept is called, which lets one thread do both.
TEST(SecurityValidationsInstanceTest, ClientOfTheServersOwnUserIsServed) {
    LoopbackServer server;
    const int client = loopback::connectLoopback(server.port);
    ASSERT_GE(client, 0);
    const Connection connection = server.accept();
    EXPECT_EQ(connection.clientPort, loopback::localPort(client));
    EXPECT_TRUE(validate(connection));
    close(client);
}

}  // namespace
