// Caller validation on Linux: finds the client's socket in the kernel's socket table by the whole
// connection (netlink sock_diag exact lookup, /proc/net/tcp and tcp6 when netlink is unavailable; an
// IPv6 client through a v4-mapped address counts as the IPv4 connection it is) and serves its owner when
// that owner is root or the agent's effective user; the same tables name who listens on a port.
// Stateless but for a count of lookups; safe on any thread.
#pragma once

#include "front/SecurityValidations.h"

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <vector>

class LinuxSecurityValidations : public SecurityValidations {
  public:
    bool validate(int32_t remotePort, uint32_t remoteAddress, uint32_t localAddress,
                  int32_t localPort) override;

    // How many callers validate has looked up since the library was loaded, over all threads: lets a
    // test see how often the kernel's socket table is asked.
    static uint64_t lookupsTaken();

    // The owner uid of the TCP socket whose own end is (sourceAddress, sourcePort) and whose peer is
    // (destinationAddress, destinationPort), all in host order; nothing when no such socket exists.
    static std::optional<uid_t> findSocketOwner(uint32_t sourceAddress, int32_t sourcePort,
                                                uint32_t destinationAddress, int32_t destinationPort);
    // The same lookups, each on its own, so that both can be checked.
    static std::optional<uid_t> findSocketOwnerByNetlink(uint32_t sourceAddress, int32_t sourcePort,
                                                         uint32_t destinationAddress, int32_t destinationPort,
                                                         bool* netlinkAnswered);
    static std::optional<uid_t> findSocketOwnerInProcTable(uint32_t sourceAddress, int32_t sourcePort,
                                                           uint32_t destinationAddress,
                                                           int32_t destinationPort);

    // The owners of the sockets that listen on a TCP port (IPv4 or IPv6, any address), each once, from
    // the same socket tables: who holds a port that cannot be bound.
    static std::vector<uid_t> findListenerOwners(uint16_t port);
};
