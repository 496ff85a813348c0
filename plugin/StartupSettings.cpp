// Reads the start-up settings and chooses the port. Every key falls back to its default; the lines
// written (the two start-up errors, who holds a preferred port that is taken, a pool without a free
// port) go to the agent's default logger in the facade's line form. A port text that does not convert
// takes its key's default, so a mistyped setting still starts the server on the usual pool.
#include "plugin/StartupSettings.h"

#include "ConfigurationManager.h"
#include "Logger.h"
#include "front/LinuxSecurityValidations.h"
#include "logging/UbrixLogger.h"

#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <sstream>
#include <vector>

namespace {

std::string readSetting(const std::string& key, Scope scope, const std::string& fallback) {
    std::string value = fallback;
    if (ConfigurationManager::getDefaultInstance(scope)->readValue(key, value) != 0) value = fallback;
    return value;
}

void logStartupError(int32_t line, const std::string& message) {
    Logger::getDefaultInstance()->logLevel4(UbrixLogger::formatLine(UBRIX_SOURCE_FILE, line, message));
}

// "nobody (uid 65534)", or "uid 65534" for a number without a name.
std::string accountText(uid_t uid) {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    const std::string number = "uid " + std::to_string(uid);
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_name == nullptr)
        return number;
    return std::string(found->pw_name) + " (" + number + ")";
}

// A preferred port that another account listens on may be a page made to pass for the interface (a
// bookmark still points there), so the user is told whose it is.
void reportPreferredPortHolders(int32_t line, uint16_t port) {
    for (uid_t owner : LinuxSecurityValidations::findListenerOwners(port)) {
        if (owner == geteuid()) continue;
        logStartupError(line, "PServerPlugin: the preferred port " + std::to_string(port) +
                                  " is held by a process of another account: " + accountText(owner));
    }
}

uint16_t portOrDefault(const std::string& text, const std::string& fallback) {
    if (std::optional<uint16_t> port = StartupSettings::convertPort(text)) return *port;
    return *StartupSettings::convertPort(fallback);
}

}  // namespace

const ConfigurationKeys& ConfigurationKeys::getInstance() {
    static const ConfigurationKeys keys;
    return keys;
}

namespace StartupSettings {

bool readReferrerCheck() {
    const ConfigurationKeys& keys = ConfigurationKeys::getInstance();
    return readSetting(keys.referrerCheckKey, MachineScope, keys.referrerCheckDefault) != "false";
}

bool readAccessLog() {
    const ConfigurationKeys& keys = ConfigurationKeys::getInstance();
    return readSetting(keys.accessLogKey, MachineScope, keys.accessLogDefault) == "true";
}

std::string readDefaultUIType() {
    const ConfigurationKeys& keys = ConfigurationKeys::getInstance();
    return readSetting(keys.defaultUITypeKey, MachineScope, keys.defaultUITypeDefault);
}

std::string readDocumentRoot() {
    const ConfigurationKeys& keys = ConfigurationKeys::getInstance();
    std::string baseDirectory;
    if (ConfigurationManager::getDefaultInstance(MachineScope)->readValue(keys.binPathKey, baseDirectory) !=
        0) {
        baseDirectory.clear();
        logStartupError(__LINE__, "PServerPlugin: Error while try to retrieve Data Path configuration ");
    }
    const std::string configured = readSetting(keys.documentRootKey, MachineScope, keys.documentRootDefault);
    std::string documentRoot;
    if (configured.at(0) == '.') documentRoot = baseDirectory;
    documentRoot += configured;
    return documentRoot;
}

std::string selectPort() {
    const ConfigurationKeys& keys = ConfigurationKeys::getInstance();
    const uint16_t lowPort =
        portOrDefault(readSetting(keys.lowPortKey, MachineScope, keys.lowPortDefault), keys.lowPortDefault);
    const uint16_t highPort = portOrDefault(readSetting(keys.highPortKey, MachineScope, keys.highPortDefault),
                                            keys.highPortDefault);
    const std::string preferredText =
        readSetting(keys.preferredPortKey, UserScope, keys.preferredPortDefault);
    const uint16_t preferredPort = portOrDefault(preferredText, keys.preferredPortDefault);

    const bool inPool = preferredPort >= lowPort && preferredPort <= highPort;
    uint16_t chosen = preferredPort;
    if (!inPool || !probePort(preferredPort)) {
        if (inPool) reportPreferredPortHolders(__LINE__, preferredPort);
        chosen = 0;
        for (uint32_t port = lowPort; port <= highPort; ++port) {
            if (probePort(static_cast<uint16_t>(port))) {
                chosen = static_cast<uint16_t>(port);
                break;
            }
        }
    }
    // The pool is what the server may serve on: with none of it free, nothing is served.
    if (chosen == 0) {
        logStartupError(__LINE__, "PServerPlugin: no port of the pool " + std::to_string(lowPort) + "-" +
                                      std::to_string(highPort) + " can be bound; the server is not started");
        return {};
    }

    const std::string portText = std::to_string(chosen);
    if (chosen != kFirstPoolPort &&
        ConfigurationManager::getDefaultInstance(UserScope)->writeValue(keys.preferredPortKey, portText) != 0)
        logStartupError(__LINE__, "PServerPlugin: Preferred port couldn't be saved: ");
    return portText;
}

std::optional<uint16_t> convertPort(const std::string& text) {
    std::string::size_type position = 0;
    while (position < text.size() && std::isspace(static_cast<unsigned char>(text[position]))) ++position;
    if (position == text.size() || !std::isdigit(static_cast<unsigned char>(text[position])))
        return std::nullopt;
    uint32_t value = 0;
    for (; position < text.size() && std::isdigit(static_cast<unsigned char>(text[position])); ++position) {
        value = value * 10 + static_cast<uint32_t>(text[position] - '0');
        if (value > 65535) return std::nullopt;
    }
    return static_cast<uint16_t>(value);
}

bool probePort(uint16_t port) {
    if (port == 0) return false;
    const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (probe < 0) return false;
    // With SO_REUSEADDR (never SO_REUSEPORT) Linux refuses the port only while another socket listens on
    // it, on 0.0.0.0 or 127.0.0.1; the time-wait entries of connections this server closed before a
    // restart do not count, so a restart keeps its port. The engine's listener sets it too: time-wait
    // entries are reusable only when the socket that left them had it.
    const int reuse = 1;
    if (setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0) {
        close(probe);
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    const bool bound = bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(probe);
    return bound;
}

}  // namespace StartupSettings
