// The Referer rule that keeps web pages of other origins from driving the local interface: a request
// must name this server's own origin in its Referer, except a web socket upgrade routed to the manager
// and a typed navigation to the UI's own files. Another web server on this machine (a dev server, a
// notebook) is another origin, as foreign as any site. The rule follows the request's route, decided
// before (RequestRoute.h). Pure functions on header values (null = header absent); any thread.
#pragma once

#include <cstdint>
#include <string>

#include "websocket/RequestRoute.h"

// This server's own origin: "http://" (exactly), a loopback host ("localhost" or four dotted decimal
// numbers 0-255 of which the first is 127), ":" and ownPort in plain decimal, then the end or a '/'. A
// URL without a port names port 80, so it passes only for a server on port 80.
bool isOwnOriginReferer(const std::string& referer, uint16_t ownPort);

// A "Host" header value that names a loopback host with ownPort ("127.0.0.1:35600", "localhost:35600"),
// nothing after the port.
bool isOwnHost(const std::string& host, uint16_t ownPort);

// An "Origin" header value that is this server's own origin: "http://" and an own host as above, nothing
// after it.
bool isOwnOrigin(const std::string& origin, uint16_t ownPort);

// An "Upgrade" header value that asks for a web socket ("websocket", any letter case, as RFC 6455 and
// both drafts write it).
bool isWebSocketUpgrade(const char* upgrade);

// The request values the check looks at; a null pointer is a header the request does not carry.
struct RefererCheckRequest {
    const char* method = nullptr;
    // The route the request goes, decided from its path.
    RequestRoute route = RequestRoute::Resources;
    // The "Upgrade" header asks for a web socket (isWebSocketUpgrade).
    bool upgrade = false;
    const char* referer = nullptr;
    const char* host = nullptr;
    const char* secFetchSite = nullptr;
    const char* secFetchMode = nullptr;
    // The port the request arrived on: the port this server listens on.
    uint16_t ownPort = 0;
};

// A person typing the UI's address or opening a bookmark: the browser sends no Referer, but marks the
// request "Sec-Fetch-Site: none" and "Sec-Fetch-Mode: navigate", which no page can make it send. Passes
// only for a GET to this server's own Host whose path goes to resource storage (a service call always needs
// its Referer).
bool isTypedNavigation(const RefererCheckRequest& request);

enum class RefererVerdict {
    Pass,
    Missing,  // no Referer and not a typed navigation
    Foreign,  // a Referer that does not name this server's own origin
};

// The verdict for a request while the check is on. A web socket upgrade routed to the manager passes:
// browsers send no Referer with one, and the socket screens it by its Origin. Anything else routed there,
// and a service call however its path ends, needs this server's Referer.
RefererVerdict checkReferer(const RefererCheckRequest& request);
