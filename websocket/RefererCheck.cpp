// The Referer rule: byte comparisons on the header values, no decoding and no allocation beyond the
// host's copy. No state; callable from any thread.
#include "websocket/RefererCheck.h"

#include <cstring>

#include "websocket/RequestRoute.h"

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

bool equals(const char* value, const char* expected) {
    return value != nullptr && std::strcmp(value, expected) == 0;
}

}  // namespace

bool isLoopbackReferer(const std::string& referer) {
    static const std::string scheme = "http://";
    if (referer.compare(0, scheme.size(), scheme) != 0) return false;
    return isLoopbackHost(referer.substr(scheme.size()));
}

bool isLoopbackHost(const std::string& host) {
    return isLoopbackHostName(host.substr(0, host.find_first_of(":/")));
}

bool isWebSocketPath(const std::string& uri) {
    const size_t dot = uri.rfind('.');
    return dot != std::string::npos && uri.compare(dot + 1, std::string::npos, "ws") == 0;
}

bool isTypedNavigation(const RefererCheckRequest& request) {
    return request.referer == nullptr && equals(request.method, "GET") &&
           equals(request.secFetchSite, "none") && equals(request.secFetchMode, "navigate") &&
           request.host != nullptr && isLoopbackHost(request.host) &&
           routeOfUri(request.uri) == RequestRoute::Resources;
}

RefererVerdict checkReferer(const RefererCheckRequest& request) {
    if (isWebSocketPath(request.uri)) return RefererVerdict::Pass;
    if (request.referer == nullptr)
        return isTypedNavigation(request) ? RefererVerdict::Pass : RefererVerdict::Missing;
    return isLoopbackReferer(request.referer) ? RefererVerdict::Pass : RefererVerdict::Foreign;
}
