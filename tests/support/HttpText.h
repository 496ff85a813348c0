// Test helper: HTTP request texts as the update centre's page and a browser's web socket send them, and
// the pieces of a raw answer (status, head, one header, body). Pure functions on strings; any thread.
#pragma once

#include <string>

namespace testsupport {

// A request head with the given extra header lines (each ending in "\r\n"), and the body if any.
std::string request(const std::string& method, const std::string& target, const std::string& headers,
                    const std::string& body = std::string());

// The page the UI is served from, as its requests name it in their Referer.
std::string referer(int port);
// A GET and a form POST as the UI's page sends them: Host and Referer of this server, "Connection: close".
std::string getRequest(int port, const std::string& target);
std::string postRequest(int port, const std::string& target, const std::string& body);
// An RFC 6455 upgrade request for path, with an Origin header when one is given.
std::string upgradeRequest(const std::string& path, const std::string& origin = std::string());

// The status of an HTTP/1.1 answer ("HTTP/1.1 200 ..." gives 200), 0 when it is none.
int statusOf(const std::string& answer);
// The head up to and including its blank line (the whole text when it has none), and the body after it.
std::string headOf(const std::string& answer);
std::string bodyOf(const std::string& answer);
// The value of a header of the first head ("" when absent); the name as written, case counts.
std::string headerOf(const std::string& answer, const std::string& name);

}  // namespace testsupport
