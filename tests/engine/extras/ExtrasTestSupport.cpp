// Digest helpers written from RFC 2617 for the tests, independent of the engine's own MD5 code, and a
// small runner for helper programs such as openssl.
#include "tests/engine/extras/ExtrasTestSupport.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

#include "tests/engine/EngineTestSupport.h"
#include "tests/support/LoopbackClient.h"

namespace extrastest {

// Builds the client's half of Digest authentication and carries out single exchanges for the
// engine tests. A test takes the nonce from a refused reply with nonceOf, gives it to
// digestAuthorization and sends the result in a second request. The password line and that header
// agree only when user, domain or realm, and password are the same text, since both hash the three
// joined by colons. No state is kept between calls, and the two request helpers open a new
// connection each time.
std::string md5Hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr);
    std::string hex;
    // Two hex digits and the terminating NUL; the 16 bytes of an MD5 digest give 32 characters.
    char two[3];
    for (unsigned int i = 0; i < len; ++i) {
        snprintf(two, sizeof(two), "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

std::string passwordLine(const std::string& user, const std::string& domain, const std::string& password) {
    return user + ":" + domain + ":" + md5Hex(user + ":" + domain + ":" + password) + "\n";
}

std::string digestAuthorization(const DigestCredentials& who, const std::string& method,
                                const std::string& uri, const std::string& nonce, const std::string& nc,
                                size_t responseLength) {
    const std::string cnonce = "0a4f113b";
    const std::string ha1 = md5Hex(who.user + ":" + who.realm + ":" + who.password);
    // Method and uri are hashed in, so the header fits only a request that repeats both exactly.
    const std::string ha2 = md5Hex(method + ":" + uri);
    const std::string response = md5Hex(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":auth:" + ha2);
    return "Digest username=\"" + who.user + "\", realm=\"" + who.realm + "\", nonce=\"" + nonce +
           "\", uri=\"" + uri + "\", qop=auth, nc=" + nc + ", cnonce=\"" + cnonce + "\", response=\"" +
           response.substr(0, responseLength) + "\"";
}

std::string nonceOf(const std::string& reply) {
    const std::string challenge = enginetest::headerOf(reply, "WWW-Authenticate");
    const size_t at = challenge.find("nonce=\"");
    if (at == std::string::npos) return "";
    // 7 is the length of nonce=" with its quote, so start is the first character of the value.
    const size_t start = at + 7;
    return challenge.substr(start, challenge.find('"', start) - start);
}

std::string exchange(int port, const std::string& request) {
    testsupport::Client client(port);
    if (!client.connected()) return "";
    client.send(request);
    return client.readAll(std::chrono::seconds(10));
}

// The reply is appended, so the caller passes an empty string if it wants to compare this reply
// alone.
bool replyEndsTheConnection(int port, const std::string& request, std::string* reply) {
    testsupport::Client client(port);
    if (!client.connected()) return false;
    client.send(request);
    *reply += client.readAll(std::chrono::seconds(3));
    return client.ended();
}

int runCommand(const std::string& commandLine) {
    const int status = std::system(commandLine.c_str());
    // system() returns a wait status, not the exit code: exit 1 arrives as 256 and is unpacked
    // here.
    return status == -1 ? -1 : WEXITSTATUS(status);
}

}  // namespace extrastest
