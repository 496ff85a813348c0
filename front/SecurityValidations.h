// Decides whether the process behind a client connection may use the local interface: it must run as
// the agent's own user or as an administrator. The front asks once per connection, when the engine
// accepts it (on the engine's connection thread; on a worker for a connection the engine did not check);
// implementations keep no state between calls. Only the instance's creation takes a lock.
#pragma once

#include <cstdint>
#include <mutex>

class SecurityValidations {
  public:
    // The process-wide instance, created on first use under creationLock() and never destroyed.
    static SecurityValidations* getInstance();
    // The lock the first users of getInstance() share, so that concurrent first requests create one
    // instance. Exists from load on.
    static std::mutex& creationLock();

    // true when the process owning the client end of the connection may be served. The connection is
    // named by both of its ends, all in host byte order: the client's port and IPv4 address as the
    // engine reports them, and this server's address and port that the client connected to. Naming
    // the whole connection keeps another socket that merely shares the client's port from standing in
    // for the caller.
    virtual bool validate(int32_t remotePort, uint32_t remoteAddress, uint32_t localAddress,
                          int32_t localPort) = 0;

    virtual ~SecurityValidations();
};
