// The plug-in's start-up settings: the Referer-check flag, the default UI type, the document root and
// the listening port, read from the agent's configuration store with a built-in default for each key.
// The port is chosen from a pool by probing which ports can be bound, and a changed choice is saved.
// Called on the agent's thread during start only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The configuration keys and their defaults; exists from load on.
struct ConfigurationKeys {
    static const ConfigurationKeys& getInstance();

    const std::string referrerCheckKey = "PServer/ReferrerCheck";
    const std::string referrerCheckDefault = "true";
    const std::string defaultUITypeKey = "PServer/DefaultUIType";
    const std::string defaultUITypeDefault = "ux";
    const std::string binPathKey = "Directories/BinPath";
    const std::string documentRootKey = "PServer/DocumentRoot";
    const std::string documentRootDefault = "html_docs/";
    const std::string lowPortKey = "PServer/LowPort";
    const std::string lowPortDefault = "35600";
    const std::string highPortKey = "PServer/HighPort";
    const std::string highPortDefault = "35800";
    const std::string preferredPortKey = "PServer/PreferredPort";
    const std::string preferredPortDefault = "35600";
    const std::string accessLogKey = "PServer/AccessLog";
    const std::string accessLogDefault = "false";
};

namespace StartupSettings {

// The preferred port that is never written back.
constexpr uint16_t kFirstPoolPort = 35600;

// Off only when "PServer/ReferrerCheck" holds exactly "false".
bool readReferrerCheck();

// On only when "PServer/AccessLog" holds exactly "true": one line per request in access.log.
bool readAccessLog();

// "PServer/DefaultUIType", else "ux".
std::string readDefaultUIType();

// "PServer/DocumentRoot" (else "html_docs/"), prefixed with "Directories/BinPath" when it begins with
// '.'. A missing base directory is logged and taken as empty. A configured root that is empty text
// throws std::out_of_range: there is nothing to serve from.
std::string readDocumentRoot();

// Chooses the listening port (preferred port, else the first free port of the pool) and saves a choice
// other than 35600 as the preferred port. Returns the port text for the engine; empty when no port of
// the pool can be bound (logged), as the server serves on no port outside its pool. A preferred port of
// the pool that another account listens on is logged with that account's name.
std::string selectPort();

// A port text as a number: leading white space skipped, decimal digits up to the first other
// character. Nothing when no digit comes first, the text is negative, or the value is above 65535.
std::optional<uint16_t> convertPort(const std::string& text);

// true when a TCP socket with SO_REUSEADDR can be bound to 0.0.0.0:port right now: a port another socket
// listens on (on any address) fails, time-wait entries of closed connections do not. Port 0 fails:
// binding it would test no port at all.
bool probePort(uint16_t port);

}  // namespace StartupSettings
