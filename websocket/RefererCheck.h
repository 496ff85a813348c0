// The Referer rule that keeps web pages of other origins from driving the local interface: a request
// must name a loopback origin in its Referer, except web socket paths and a typed navigation to the UI's
// own files. Pure functions on header values (null = header absent); callable from any thread.
#pragma once

#include <string>

// "http://" (exactly) followed by a host that runs up to the first ':' or '/' or the end and is either
// "localhost" or four dotted decimal numbers (0-255) of which the first is 127.
bool isLoopbackReferer(const std::string& referer);

// A "Host" header value ("localhost", "127.0.0.1:35600", ...) that names a loopback host by the same rule.
bool isLoopbackHost(const std::string& host);

// A web socket path for the Referer check: it holds a '.' and the text after its last '.' is exactly "ws".
bool isWebSocketPath(const std::string& uri);

// The request values the check looks at; a null pointer is a header the request does not carry.
struct RefererCheckRequest {
    const char* method = nullptr;
    std::string uri;
    const char* referer = nullptr;
    const char* host = nullptr;
    const char* secFetchSite = nullptr;
    const char* secFetchMode = nullptr;
};

// A person typing the UI's address or opening a bookmark: the browser sends no Referer, but marks the
// request "Sec-Fetch-Site: none" and "Sec-Fetch-Mode: navigate", which no page can make it send. Passes
// only for a GET to a loopback Host whose path goes to resource storage (a service call always needs
// its Referer).
bool isTypedNavigation(const RefererCheckRequest& request);

enum class RefererVerdict {
    Pass,
    Missing,  // no Referer and not a typed navigation
    Foreign,  // a Referer that does not name a loopback origin
};

// The verdict for a request while the check is on; web socket paths always pass (they are screened by
// their Origin when they upgrade).
RefererVerdict checkReferer(const RefererCheckRequest& request);
