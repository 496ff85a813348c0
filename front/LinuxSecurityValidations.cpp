// Finds the owner of a client's TCP socket and decides whether it may be served.
// The kernel reports uid 0 for sockets that no process holds any more (time-wait entries and sockets
// closed by their owner), so only sockets still held by a process (an inode) in a connected state
// count; a connection whose client already went away is thereby refused instead of passing as root.
// A client on a dual-stack IPv6 socket that connected to ::ffff:127.0.0.1 is the same connection to
// this IPv4 server; the kernel reports it as an IPv6 socket with v4-mapped ends, and both lookups read
// it in that form too. Each thread keeps one netlink socket for its queries; nothing is shared between
// threads.
#include "front/LinuxSecurityValidations.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Kernel TCP states, as numbered in its socket tables.
enum : uint8_t {
    TcpEstablished = 1,
    TcpSynSent = 2,
    TcpSynReceived = 3,
    TcpFinWait1 = 4,
    TcpFinWait2 = 5,
    TcpTimeWait = 6,
    TcpClose = 7,
    TcpCloseWait = 8,
    TcpLastAck = 9,
    TcpListen = 10,
    TcpClosing = 11,
};

// A socket a process still holds on one end of a connection. Listening sockets, half-open requests and
// time-wait entries carry no owner.
bool isConnectedState(unsigned state) {
    switch (state) {
        case TcpEstablished:
        case TcpSynSent:
        case TcpFinWait1:
        case TcpFinWait2:
        case TcpCloseWait:
        case TcpLastAck:
        case TcpClosing:
            return true;
        default:
            return false;
    }
}

bool isPort(int32_t port) {
    return port > 0 && port <= 65535;
}

// Whether an end the kernel reports is the given IPv4 address (network order). A dual-stack IPv6 socket
// that reached this IPv4 server is reported as IPv6, its ends in the v4-mapped form ::ffff:a.b.c.d.
bool isReportedAddress(uint8_t family, const uint32_t reported[4], uint32_t address) {
    if (family == AF_INET) return reported[0] == address;
    return family == AF_INET6 && reported[0] == 0 && reported[1] == 0 && reported[2] == htonl(0xffff) &&
           reported[3] == address;
}

// An IPv4 address (host order) as a /proc/net table prints it: each 32-bit word of the address in
// network order, read as a host integer, in hex; in the IPv6 table as its v4-mapped form.
std::string procTableAddress(uint32_t address, bool mapped) {
    char text[40];
    std::snprintf(text, sizeof text, "%s%08X", mapped ? "0000000000000000FFFF0000" : "",
                  static_cast<unsigned>(htonl(address)));
    return text;
}

// One row of a /proc/net TCP table: its ends (addresses as the table writes them), state and owner.
struct ProcTableRow {
    char localAddress[33] = "";
    char remoteAddress[33] = "";
    unsigned long localPort = 0, remotePort = 0, state = 0, uid = 0, inode = 0;
};

bool readProcTableRow(const std::string& text, ProcTableRow& row) {
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
    return std::sscanf(text.c_str(),
                       " %*d: %32[0-9A-Fa-f]:%lx %32[0-9A-Fa-f]:%lx %lx %*x:%*x %*x:%*x %*x %lu %*d %lu",
                       row.localAddress, &row.localPort, row.remoteAddress, &row.remotePort, &row.state,
                       &row.uid, &row.inode) == 7;
}

// Scans one /proc/net TCP table for the socket whose own end is (source, sourcePort) and whose peer is
// (destination, destinationPort), the addresses written as procTableAddress gives them. True when the
// row was found; *owner is then its owner, or nothing when no process holds it in a connected state.
bool scanProcTable(const char* path, const std::string& source, int32_t sourcePort,
                   const std::string& destination, int32_t destinationPort, std::optional<uid_t>* owner) {
    std::ifstream table(path);
    if (!table) return false;
    std::string text;
    std::getline(table, text);  // column titles
    ProcTableRow row;
    while (std::getline(table, text)) {
        if (!readProcTableRow(text, row)) continue;
        if (strcasecmp(row.localAddress, source.c_str()) != 0 ||
            row.localPort != static_cast<unsigned long>(sourcePort) ||
            strcasecmp(row.remoteAddress, destination.c_str()) != 0 ||
            row.remotePort != static_cast<unsigned long>(destinationPort))
            continue;
        *owner = std::nullopt;
        if (isConnectedState(static_cast<unsigned>(row.state)) && row.inode != 0)
            *owner = static_cast<uid_t>(row.uid);
        return true;
    }
    return false;
}

// The calling thread's netlink socket, opened at its first query and kept: opening and closing one
// for every request cost more than the query. A socket that failed in any way is closed, so a late
// answer to a query that timed out never reaches the next one; sequence numbers check that as well.
class DiagSocket {
  public:
    DiagSocket() = default;
    ~DiagSocket() { reset(); }
    DiagSocket(const DiagSocket&) = delete;
    DiagSocket& operator=(const DiagSocket&) = delete;

    int get() {
        if (fd < 0) {
            fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
            if (fd < 0) return -1;
            // The kernel answers at once; the time-out only keeps a worker from hanging on a broken stack.
            timeval timeout{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        }
        return fd;
    }
    void reset() {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    uint32_t nextSequence() { return ++sequence; }

  private:
    int fd = -1;
    uint32_t sequence = 0;
};

thread_local DiagSocket diagSocket;

std::atomic<uint64_t> lookups{0};

}  // namespace

bool LinuxSecurityValidations::validate(int32_t remotePort, uint32_t remoteAddress, uint32_t localAddress,
                                        int32_t localPort) {
    lookups.fetch_add(1, std::memory_order_relaxed);
    // The client's own socket has the client's end as its source and this server as its peer.
    std::optional<uid_t> owner = findSocketOwner(remoteAddress, remotePort, localAddress, localPort);
    if (!owner) return false;
    return *owner == 0 || *owner == geteuid();
}

uint64_t LinuxSecurityValidations::lookupsTaken() {
    return lookups.load(std::memory_order_relaxed);
}

std::optional<uid_t> LinuxSecurityValidations::findSocketOwner(uint32_t sourceAddress, int32_t sourcePort,
                                                               uint32_t destinationAddress,
                                                               int32_t destinationPort) {
    if (!isPort(sourcePort) || !isPort(destinationPort)) return std::nullopt;
    bool netlinkAnswered = false;
    std::optional<uid_t> owner = findSocketOwnerByNetlink(sourceAddress, sourcePort, destinationAddress,
                                                          destinationPort, &netlinkAnswered);
    if (netlinkAnswered) return owner;
    return findSocketOwnerInProcTable(sourceAddress, sourcePort, destinationAddress, destinationPort);
}

std::optional<uid_t> LinuxSecurityValidations::findSocketOwnerByNetlink(uint32_t sourceAddress,
                                                                        int32_t sourcePort,
                                                                        uint32_t destinationAddress,
                                                                        int32_t destinationPort,
                                                                        bool* netlinkAnswered) {
    *netlinkAnswered = false;
    if (!isPort(sourcePort) || !isPort(destinationPort)) return std::nullopt;

    DiagSocket& diag = diagSocket;
    if (diag.get() < 0) return std::nullopt;

    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } query;
    std::memset(&query, 0, sizeof query);
    query.header.nlmsg_len = sizeof query;
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // One exact lookup, not a dump of every socket.
    query.header.nlmsg_flags = NLM_F_REQUEST;
    query.header.nlmsg_seq = diag.nextSequence();
    query.request.sdiag_family = AF_INET;
    query.request.sdiag_protocol = IPPROTO_TCP;
    query.request.idiag_states = ~0U;
    query.request.id.idiag_sport = htons(static_cast<uint16_t>(sourcePort));
    query.request.id.idiag_dport = htons(static_cast<uint16_t>(destinationPort));
    query.request.id.idiag_src[0] = htonl(sourceAddress);
    query.request.id.idiag_dst[0] = htonl(destinationAddress);
    query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(diag.get(), &query, sizeof query, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof query)) {
        diag.reset();
        return std::nullopt;
    }

    alignas(nlmsghdr) char buffer[8192];
    sockaddr_nl from{};
    socklen_t fromLength = sizeof from;
    ssize_t received =
        recvfrom(diag.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (received < static_cast<ssize_t>(sizeof(nlmsghdr)) || from.nl_pid != 0 ||
        reinterpret_cast<const nlmsghdr*>(buffer)->nlmsg_seq != query.header.nlmsg_seq) {
        diag.reset();
        return std::nullopt;
    }

    int length = static_cast<int>(received);
    for (nlmsghdr* message = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(message, length);
         message = NLMSG_NEXT(message, length)) {
        if (message->nlmsg_type == NLMSG_ERROR) return std::nullopt;
        if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
        if (message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
        const inet_diag_msg* socketInfo = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
        // The lookup falls back to a listener on the same port; only the exact connection counts.
        if (socketInfo->id.idiag_sport != query.request.id.idiag_sport ||
            socketInfo->id.idiag_dport != query.request.id.idiag_dport ||
            !isReportedAddress(socketInfo->idiag_family, socketInfo->id.idiag_src,
                               query.request.id.idiag_src[0]) ||
            !isReportedAddress(socketInfo->idiag_family, socketInfo->id.idiag_dst,
                               query.request.id.idiag_dst[0]))
            return std::nullopt;
        *netlinkAnswered = true;
        if (!isConnectedState(socketInfo->idiag_state) || socketInfo->idiag_inode == 0) return std::nullopt;
        return static_cast<uid_t>(socketInfo->idiag_uid);
    }
    return std::nullopt;
}

std::optional<uid_t> LinuxSecurityValidations::findSocketOwnerInProcTable(uint32_t sourceAddress,
                                                                          int32_t sourcePort,
                                                                          uint32_t destinationAddress,
                                                                          int32_t destinationPort) {
    if (!isPort(sourcePort) || !isPort(destinationPort)) return std::nullopt;
    // An IPv4 client is in the IPv4 table, a dual-stack IPv6 client in the IPv6 one.
    std::optional<uid_t> owner;
    for (const bool mapped : {false, true}) {
        if (scanProcTable(mapped ? "/proc/net/tcp6" : "/proc/net/tcp",
                          procTableAddress(sourceAddress, mapped), sourcePort,
                          procTableAddress(destinationAddress, mapped), destinationPort, &owner))
            return owner;
    }
    return std::nullopt;
}

std::vector<uid_t> LinuxSecurityValidations::findListenerOwners(uint16_t port) {
    std::vector<uid_t> owners;
    for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream table(path);
        std::string text;
        std::getline(table, text);  // column titles
        ProcTableRow row;
        while (std::getline(table, text)) {
            if (!readProcTableRow(text, row) || row.state != TcpListen || row.localPort != port ||
                row.inode == 0)
                continue;
            const auto uid = static_cast<uid_t>(row.uid);
            if (std::find(owners.begin(), owners.end(), uid) == owners.end()) owners.push_back(uid);
        }
    }
    return owners;
}
