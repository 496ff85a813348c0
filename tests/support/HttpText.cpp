// Request texts and answer pieces for the tests; plain string work.
#include "tests/support/HttpText.h"

#include <cstdlib>

namespace testsupport {

std::string request(const std::string& method, const std::string& target, const std::string& headers,
                    const std::string& body) {
    // Nothing is added to the headers, so a caller with a body has to pass its Content-Length
    // itself.
    return method + " " + target + " HTTP/1.1\r\n" + headers + "\r\n" + body;
}

std::string referer(int port) {
    return "http://127.0.0.1:" + std::to_string(port) + "/ux/index.html";
}

std::string getRequest(int port, const std::string& target) {
    // "Connection: close" lets a reader such as httpExchangeAs take the end of the connection as
    // the end of the answer.
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nReferer: " + referer(port) + "\r\nConnection: close\r\n\r\n";
}

std::string postRequest(int port, const std::string& target, const std::string& body) {
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nReferer: " + referer(port) +
           "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::string upgradeRequest(const std::string& path, const std::string& origin) {
    std::string request = "GET " + path +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    if (!origin.empty()) request += "Origin: " + origin + "\r\n";
    return request + "\r\n";
}

int statusOf(const std::string& answer) {
    // "HTTP/1.1 200" is exactly 12 characters, the shortest text accepted. An "HTTP/1.0" answer
    // gives 0, as do three characters that do not start with a number.
    if (answer.compare(0, 9, "HTTP/1.1 ") != 0 || answer.size() < 12) return 0;
    return std::atoi(answer.substr(9, 3).c_str());
}

std::string headOf(const std::string& answer) {
    const auto end = answer.find("\r\n\r\n");
    return end == std::string::npos ? answer : answer.substr(0, end + 4);
}

std::string bodyOf(const std::string& answer) {
    const auto end = answer.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

std::string headerOf(const std::string& answer, const std::string& name) {
    // The head is cut before its blank line, so a body cannot supply a match.
    const std::string head = answer.substr(0, answer.find("\r\n\r\n"));
    // The leading line break ties the name to the start of a line: "Length" does not match inside
    // "Content-Length".
    const std::string key = "\r\n" + name + ": ";
    const size_t at = head.find(key);
    if (at == std::string::npos) return "";
    const size_t start = at + key.size();
    // The last header has no line break after it; find then gives npos and substr stops at the end
    // of the head. In "HTTP/1.1 200 OK\r\nA: b", the key for A is found at 15, the value starts at
    // 20, and the result is "b".
    return head.substr(start, head.find("\r\n", start) - start);
}

}  // namespace testsupport
