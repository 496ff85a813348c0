// Listening-port discovery through procfs, so that the agent reports the port the plug-in really bound
// rather than the port it was asked to use.
#include "ListeningPorts.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

// Resolves each descriptor link of this process and keeps the inode of those that are sockets.
// When the folder cannot be opened the loop has no entries and the list comes back empty.
std::vector<uint64_t> ownSocketInodes() {
    std::vector<uint64_t> inodes;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        std::error_code linkError;
        const std::string target = std::filesystem::read_symlink(entry.path(), linkError).string();
        // A socket's link reads "socket:[12345]".
        if (linkError || target.rfind("socket:[", 0) != 0 || target.back() != ']') continue;
        try {
            // For "socket:[12345]", 14 characters long, position 8 skips the prefix and the length
            // 14 - 9 = 5 also leaves out the closing bracket, giving 12345.
            inodes.push_back(std::stoull(target.substr(8, target.size() - 9)));
        } catch (const std::exception&) {
        }
    }
    return inodes;
}

// A file that cannot be opened gives an empty text, which the table parser turns into no ports, so
// a kernel without the tcp6 table needs no special case.
std::string readWholeFile(const char* path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

}  // namespace

std::vector<uint16_t> listeningPortsInTable(const std::string& table,
                                            const std::vector<uint64_t>& socketInodes) {
    std::vector<uint16_t> ports;
    std::istringstream lines(table);
    std::string line;
    std::getline(lines, line);  // column titles
    while (std::getline(lines, line)) {
        // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode ...
        std::istringstream fields(line);
        // The inode is the tenth column, so the nine before it are read as plain words; pairs
        // joined by a colon, such as the queues, count as one.
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        uint64_t inode = 0;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
              timeout >> inode)) {
            continue;
        }
        // A connected socket also has a local port, so without this test the port of an outgoing
        // connection would be reported.
        if (state != "0A") continue;
        // The table also has rows for other processes' sockets; the inode is what ties a row to
        // this one.
        if (std::find(socketInodes.begin(), socketInodes.end(), inode) == socketInodes.end()) continue;
        const auto colon = local.rfind(':');
        if (colon == std::string::npos) continue;
        try {
            // The port is hexadecimal after the last colon: "0100007F:1F90" gives 1F90, which is
            // 8080.
            const unsigned long port = std::stoul(local.substr(colon + 1), nullptr, 16);
            if (port > 0 && port <= 0xFFFF) ports.push_back(static_cast<uint16_t>(port));
        } catch (const std::exception&) {
        }
    }
    return ports;
}

std::vector<uint16_t> ownListeningPorts() {
    const std::vector<uint64_t> inodes = ownSocketInodes();
    std::vector<uint16_t> ports;
    if (inodes.empty()) return ports;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        const std::vector<uint16_t> found = listeningPortsInTable(readWholeFile(table), inodes);
        ports.insert(ports.end(), found.begin(), found.end());
    }
    // A port listening on both IPv4 and IPv6 is found in both tables. Sorting brings the repeats
    // together, as unique needs: 8080, 8443, 8080 becomes 8080, 8443.
    std::sort(ports.begin(), ports.end());
    ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
    return ports;
}
