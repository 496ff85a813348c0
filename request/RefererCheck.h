// The Referer rule that keeps web pages of other origins from driving the local interface: a request
// must name this server's own origin in its Referer, except a web socket upgrade routed to the manager
// and a typed navigation to the UI's own files. The own origin is exactly the address the server
// listens on, http://127.0.0.1:PORT: another web server on this machine (a dev server, a notebook, a
// page another account serves from 127.0.0.2 or [::1] on the same port) is another origin, as foreign as
// any site. The rule follows the request's route, decided before (RequestRoute.h). Pure functions on
// header values (null = header absent); any thread.
#pragma once

#include <cstdint>
#include <string>

#include "request/RequestRoute.h"

// This server's own origin as a browser writes it: "http://127.0.0.1:PORT" ("http://127.0.0.1" on port
// 80). The redirect of a typed "localhost" address is built from it and from nothing the request says.
std::string ownOrigin(uint16_t ownPort);

// A Referer of this server's own origin: "http://" (exactly), "127.0.0.1" (exactly), ":" and ownPort in
// plain decimal, then the end or a '/'. A URL without a port names port 80, so it passes only for a
// server on port 80. Every other loopback address or name is foreign.
bool isOwnOriginReferer(const std::string& referer, uint16_t ownPort);

// A "Host" header value that names this server's own address: "127.0.0.1:35600", nothing after the port.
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

// The same navigation to "localhost:PORT", which a person types as readily as the address: the browser
// reached this server by that name, but a page it shows there would be of the origin
// http://localhost:PORT, which another account can serve. It is sent on to the own origin instead.
bool isTypedLocalhostNavigation(const RefererCheckRequest& request);

enum class RefererVerdict {
    Pass,
    Missing,   // no Referer and not a typed navigation
    Foreign,   // a Referer that does not name this server's own origin
    Redirect,  // a typed navigation to localhost: redirected to the same target on the own origin
};

// The verdict for a request while the check is on. A web socket upgrade routed to the manager passes:
// browsers send no Referer with one, and the socket screens it by its Origin. Anything else routed there,
// and a service call however its path ends, needs this server's Referer.
RefererVerdict checkReferer(const RefererCheckRequest& request);

// The Location of the redirect for the Redirect verdict: the own origin, then the request's decoded,
// normalised path (from the engine, beginning with '/') percent-encoded again, and "?" and the query
// when there is one (bytes that cannot stand in a header encoded). Everything after the own origin is
// a path on it, so no target can lead elsewhere ("//evil.example/" is a path of 127.0.0.1).
std::string ownOriginLocation(const std::string& path, const char* query, uint16_t ownPort);
