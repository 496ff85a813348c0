// What the tests of the engine's extras share: Digest credentials computed independently of the engine
// (MD5 straight from libcrypto), password files, the challenge's nonce, and running a program to
// completion. Plain functions; safe on the test thread.
#pragma once

#include <string>

namespace extrastest {

std::string md5Hex(const std::string& text);

// One "user:domain:HA1" password file line.
std::string passwordLine(const std::string& user, const std::string& domain, const std::string& password);

struct DigestCredentials {
    std::string user;
    std::string realm;
    std::string password;
};

// An Authorization header value answering the challenge nonce for method and uri (qop auth, cnonce
// "0a4f113b"). responseLength shortens the response to check the length rule.
std::string digestAuthorization(const DigestCredentials& who, const std::string& method,
                                const std::string& uri, const std::string& nonce, const std::string& nc,
                                size_t responseLength = 32);

// The nonce of a reply's WWW-Authenticate header ("" when there is none).
std::string nonceOf(const std::string& reply);

// Sends request on a new connection and returns everything received until the server closes (at most
// 10 s). Unlike roundTrip it carries on after an interrupted wait: the end of a CGI or #exec child
// raises SIGCHLD, which can interrupt a blocking receive of this thread.
std::string exchange(int port, const std::string& request);

// Sends request and reads the reply; true when the server then ends the connection within 3 s (the
// read sees its end rather than the limit), as it must after a reply that carries no length.
bool replyEndsTheConnection(int port, const std::string& request, std::string* reply);

// Runs a shell command line; its exit status (-1 when it could not run).
int runCommand(const std::string& commandLine);

}  // namespace extrastest
