// The own-origin rule: byte comparisons on the header values, no decoding and no allocation beyond the
// host's copy. No state; callable from any thread.
#include "websocket/RefererCheck.h"

#include <strings.h>

#include <cstring>
#include <string>

namespace {

bool isDecimalOctet(const std::string& text) {
    if (text.empty() || text.size() > 3) return false;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    return value <= 255;
}

bool isLoopbackHostName(const std::string& host) {
    if (host == "localhost") return true;
    std::string numbers[4];
    size_t start = 0;
    for (int i = 0; i < 4; ++i) {
        const size_t dot = host.find('.', start);
        const bool last = i == 3;
        if (last != (dot == std::string::npos)) return false;
        numbers[i] = host.substr(start, last ? std::string::npos : dot - start);
        if (!isDecimalOctet(numbers[i])) return false;
        start = dot + 1;
    }
    return numbers[0] == "127";
}

// "host" or "host:port" naming a loopback host and ownPort; the port is plain decimal digits as a browser
// writes it, and a missing one is the scheme's port 80.
bool isOwnAuthority(const std::string& authority, uint16_t ownPort) {
    // No server listens on port 0: an unknown port matches nothing.
    if (ownPort == 0) return false;
    const size_t colon = authority.find(':');
    if (!isLoopbackHostName(authority.substr(0, colon))) return false;
    if (colon == std::string::npos) return ownPort == 80;
    return authority.compare(colon + 1, std::string::npos, std::to_string(ownPort)) == 0;
}

bool equals(const char* value, const char* expected) {
    return value != nullptr && std::strcmp(value, expected) == 0;
}

}  // namespace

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
    return request.referer == nullptr && equals(request.method, "GET") &&
           equals(request.secFetchSite, "none") && equals(request.secFetchMode, "navigate") &&
           request.host != nullptr && isOwnHost(request.host, request.ownPort) &&
           request.route == RequestRoute::Resources;
}

RefererVerdict checkReferer(const RefererCheckRequest& request) {
    if (request.route == RequestRoute::WebSocket && request.upgrade) return RefererVerdict::Pass;
    if (request.referer == nullptr)
        return isTypedNavigation(request) ? RefererVerdict::Pass : RefererVerdict::Missing;
    return isOwnOriginReferer(request.referer, request.ownPort) ? RefererVerdict::Pass
                                                                : RefererVerdict::Foreign;
}
