// Finds the TCP ports this process is listening on, from the kernel's own tables: the socket inodes of
// /proc/self/fd matched against the LISTEN rows of /proc/net/tcp and /proc/net/tcp6.
// Reads files only; callable from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Ports of this process's listening TCP sockets, ascending, without repeats.
std::vector<uint16_t> ownListeningPorts();

// Pure part, for tests: the local ports of LISTEN rows (state 0A) of a /proc/net/tcp or tcp6 table whose
// inode is in socketInodes.
std::vector<uint16_t> listeningPortsInTable(const std::string& table,
                                            const std::vector<uint64_t>& socketInodes);
