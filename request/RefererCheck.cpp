// The own-origin rule: byte comparisons on the header values, no decoding and no allocation beyond the
// host's copy; the one place that says what this server's own origin is. No state; any thread.
#include "request/RefererCheck.h"

#include <strings.h>

#include <cstring>
#include <string>

namespace {

// The one address the server listens on (the engine binds 127.0.0.1 only). Another local account can
// bind any other loopback address on this very port (127.0.0.2, [::1], where a browser may take
// "localhost" first), so a page served from any other address or name is as foreign as any site.
const char kOwnHost[] = "127.0.0.1";

// "host" or "host:port" naming exactly host and port; the port is plain decimal digits as a browser
// writes it, and a missing one is the scheme's port 80.
bool isAuthority(const std::string& authority, const char* host, uint16_t port) {
    // No server listens on port 0: an unknown port matches nothing.
    if (port == 0) return false;
    const size_t colon = authority.find(':');
    if (authority.compare(0, colon, host) != 0) return false;
    if (colon == std::string::npos) return port == 80;
    return authority.compare(colon + 1, std::string::npos, std::to_string(port)) == 0;
}

bool isOwnAuthority(const std::string& authority, uint16_t ownPort) {
    return isAuthority(authority, kOwnHost, ownPort);
}

bool equals(const char* value, const char* expected) {
    return value != nullptr && std::strcmp(value, expected) == 0;
}

// The marks of a navigation the person started (typed address, bookmark) to one of the UI's files.
bool hasTypedNavigationMarks(const RefererCheckRequest& request) {
    return request.referer == nullptr && equals(request.method, "GET") &&
           equals(request.secFetchSite, "none") && equals(request.secFetchMode, "navigate") &&
           request.host != nullptr && request.route == RequestRoute::Resources;
}

// RFC 3986's unreserved characters, sub-delimiters, ':', '@' and '/': what a path may hold as it stands.
bool isPathByte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::strchr("-._~!$&'()*+,;=:@/", c) != nullptr;
}

// A query as the browser sent it is already encoded; only what cannot stand in a header line or a URL
// is encoded once more.
bool isQueryByte(unsigned char c) {
    return c > 0x20 && c < 0x7F && std::strchr("\"<>\\^`{|}#", c) == nullptr;
}

void appendEncoded(std::string& out, const std::string& text, bool (*keeps)(unsigned char)) {
    static const char digits[] = "0123456789ABCDEF";
    for (const char byte : text) {
        const auto c = static_cast<unsigned char>(byte);
        if (c != 0 && keeps(c)) {
            out.push_back(byte);
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 0xF]);
        }
    }
}

}  // namespace

std::string ownOrigin(uint16_t ownPort) {
    std::string origin = std::string("http://") + kOwnHost;
    if (ownPort != 80) origin += ":" + std::to_string(ownPort);
    return origin;
}

bool isOwnOriginReferer(const std::string& referer, uint16_t ownPort) {
    static const std::string scheme = "http://";
    if (referer.compare(0, scheme.size(), scheme) != 0) return false;
    const size_t hostStart = scheme.size();
    const size_t path = referer.find('/', hostStart);
    return isOwnAuthority(
        referer.substr(hostStart, path == std::string::npos ? std::string::npos : path - hostStart), ownPort);
}

bool isOwnHost(const std::string& host, uint16_t ownPort) {
    return isOwnAuthority(host, ownPort);
}

bool isOwnOrigin(const std::string& origin, uint16_t ownPort) {
    static const std::string scheme = "http://";
    return origin.compare(0, scheme.size(), scheme) == 0 && isOwnHost(origin.substr(scheme.size()), ownPort);
}

bool isWebSocketUpgrade(const char* upgrade) {
    return upgrade != nullptr && strcasecmp(upgrade, "websocket") == 0;
}

bool isTypedNavigation(const RefererCheckRequest& request) {
    return hasTypedNavigationMarks(request) && isOwnHost(request.host, request.ownPort);
}

bool isTypedLocalhostNavigation(const RefererCheckRequest& request) {
    return hasTypedNavigationMarks(request) && isAuthority(request.host, "localhost", request.ownPort);
}

RefererVerdict checkReferer(const RefererCheckRequest& request) {
    if (request.route == RequestRoute::WebSocket && request.upgrade) return RefererVerdict::Pass;
    if (request.referer == nullptr) {
        if (isTypedNavigation(request)) return RefererVerdict::Pass;
        return isTypedLocalhostNavigation(request) ? RefererVerdict::Redirect : RefererVerdict::Missing;
    }
    return isOwnOriginReferer(request.referer, request.ownPort) ? RefererVerdict::Pass
                                                                : RefererVerdict::Foreign;
}

std::string ownOriginLocation(const std::string& path, const char* query, uint16_t ownPort) {
    std::string location = ownOrigin(ownPort);
    // The engine hands over a path that begins with '/'; one that did not would join the port.
    if (path.empty() || path[0] != '/') location.push_back('/');
    appendEncoded(location, path, isPathByte);
    if (query != nullptr) {
        location.push_back('?');
        appendEncoded(location, query, isQueryByte);
    }
    return location;
}
