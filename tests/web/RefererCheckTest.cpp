// The Referer rule, typed navigation and the web socket path test, as tables of header values.
#include <gtest/gtest.h>

#include <string>

#include "websocket/RefererCheck.h"

namespace {

// Checks the request filter from its small parts up to its verdict. Tables of texts first drive
// the loopback Referer, loopback Host and web socket path tests one by one. The later tests build
// whole requests and pass them to checkReferer, which answers Pass, Missing or Foreign.
// typedNavigation() supplies a request that passes without a Referer, and the near-miss test
// spoils one field of it at a time.
struct TextCase {
    const char* text;
    bool expected;
};

const TextCase kRefererCases[] = {
    {"http://127.0.0.1/", true},
    {"http://127.0.0.1", true},
    {"http://127.0.0.1/ux/index.html", true},
    {"http://127.0.0.1:35600/ux/index.html", true},
    {"http://127.1.2.3:80/", true},
    {"http://localhost", true},
    {"http://localhost:35600/ux/index.html", true},
    {"http://localhost/a", true},
    {"https://127.0.0.1/", false},
    {"https://localhost:35600/", false},
    {"HTTP://127.0.0.1/", false},  // the scheme is compared byte for byte
    {"http://LOCALHOST/", false},
    {"http://localhost.evil.example/", false},  // only begins like the loopback name
    {"http://localhostx:35600/", false},
    {"http://127.0.0.1.evil.example/", false},  // only begins like a loopback address
    {"http://127.evil.example/", false},
    {"http://128.0.0.1/", false},
    {"http://127.0.0/", false},
    {"http://127.0.0.256/", false},
    {"http://127.0.0.1a/", false},
    {"http://127..0.1/", false},
    {"http:///", false},
    {"http://", false},
    {"", false},
    {" http://127.0.0.1/", false},
    {"ftp://127.0.0.1/", false},
};

TEST(RefererCheckTest, LoopbackRefererTable) {
    for (const TextCase& row : kRefererCases)
        EXPECT_EQ(isLoopbackReferer(row.text), row.expected) << row.text;
}

// Host values carry no scheme, and the port is optional. "127.0.0.1.nip.io" is a DNS name that
// merely begins like an address, so a prefix comparison would wrongly accept it.
const TextCase kHostCases[] = {
    {"127.0.0.1:35600", true}, {"127.0.0.1", true},         {"localhost:35600", true},
    {"localhost", true},       {"example.com", false},      {"localhost.example.com:35600", false},
    {"10.0.0.1:35600", false}, {"127.0.0.1.nip.io", false}, {"", false},
};

TEST(RefererCheckTest, LoopbackHostTable) {
    for (const TextCase& row : kHostCases) EXPECT_EQ(isLoopbackHost(row.text), row.expected) << row.text;
}

// Only the last '.' counts: "/a.ws.html" leaves "html" and "/a.ws/b" leaves "ws/b", so both fail.
// "/ws" has no '.' at all.
const TextCase kWebSocketPathCases[] = {
    {"/UpdateServiceProxySkeleton/allEvents.ws", true},
    {"/a.ws", true},
    {"/a.wsx", false},  // text after the last '.' must be exactly "ws"
    {"/a.ws/b", false},
    {"/a.WS", false},
    {"/a.ws.html", false},
    {"/ws", false},
    {"", false},
};

TEST(RefererCheckTest, WebSocketPathTable) {
    for (const TextCase& row : kWebSocketPathCases)
        EXPECT_EQ(isWebSocketPath(row.text), row.expected) << row.text;
}

// Leaves the Referer unset on purpose. Each call returns a fresh request, so a test can change its
// copy without affecting another.
RefererCheckRequest typedNavigation() {
    RefererCheckRequest request;
    request.method = "GET";
    request.uri = "/ux/index.html";
    request.host = "127.0.0.1:35600";
    request.secFetchSite = "none";
    request.secFetchMode = "navigate";
    return request;
}

TEST(RefererCheckTest, TypedNavigationPassesWithoutReferer) {
    EXPECT_EQ(checkReferer(typedNavigation()), RefererVerdict::Pass);
    RefererCheckRequest byName = typedNavigation();
    // The name localhost must count as loopback here just as the address does.
    byName.host = "localhost:35600";
    EXPECT_EQ(checkReferer(byName), RefererVerdict::Pass);
}

TEST(RefererCheckTest, TypedNavigationNearMissesAreRefused) {
    struct NearMiss {
        const char* reason;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*change)(RefererCheckRequest&);
    };
    // Each row changes exactly one field, so a refusal can be traced to that field. A new row
    // should keep to this, or it no longer shows which condition refused the request.
    const NearMiss kNearMisses[] = {
        {"no Sec-Fetch-Site", [](RefererCheckRequest& r) { r.secFetchSite = nullptr; }},
        {"no Sec-Fetch-Mode", [](RefererCheckRequest& r) { r.secFetchMode = nullptr; }},
        {"same-origin fetch", [](RefererCheckRequest& r) { r.secFetchSite = "same-origin"; }},
        {"cross-site navigation", [](RefererCheckRequest& r) { r.secFetchSite = "cross-site"; }},
        {"not a navigation", [](RefererCheckRequest& r) { r.secFetchMode = "cors"; }},
        {"non-loopback Host", [](RefererCheckRequest& r) { r.host = "evil.example:35600"; }},
        {"rebound host name", [](RefererCheckRequest& r) { r.host = "localhost.evil.example"; }},
        {"no Host", [](RefererCheckRequest& r) { r.host = nullptr; }},
        {"POST", [](RefererCheckRequest& r) { r.method = "POST"; }},
        {"HEAD", [](RefererCheckRequest& r) { r.method = "HEAD"; }},
        {"service call", [](RefererCheckRequest& r) { r.uri = "/UpdateServiceProxySkeleton/init.svc"; }},
        {"web socket manager path", [](RefererCheckRequest& r) { r.uri = "/a.ws/b"; }},
    };
    for (const NearMiss& row : kNearMisses) {
        // Starts again from the passing request, so changes do not pile up from row to row.
        RefererCheckRequest request = typedNavigation();
        row.change(request);
        EXPECT_FALSE(isTypedNavigation(request)) << row.reason;
        // The verdict is Missing and not Foreign because none of the rows sets a Referer. For
        // "/a.ws/b" it also shows that the web socket exemption does not apply to that path.
        EXPECT_EQ(checkReferer(request), RefererVerdict::Missing) << row.reason;
    }
}

TEST(RefererCheckTest, VerdictsForRefererValues) {
    // Host and the Sec-Fetch fields stay unset, so the typed navigation rule cannot let this
    // request through and the Referer alone decides the verdict.
    RefererCheckRequest request;
    request.method = "GET";
    request.uri = "/index.html";
    EXPECT_EQ(checkReferer(request), RefererVerdict::Missing);
    request.referer = "http://127.0.0.1:35600/index.html";
    EXPECT_EQ(checkReferer(request), RefererVerdict::Pass);
    // A loopback address under https is still Foreign: a Referer that is present but not accepted
    // is told apart from one that is absent.
    request.referer = "https://127.0.0.1/";
    EXPECT_EQ(checkReferer(request), RefererVerdict::Foreign);
    // A foreign Referer is refused even when the request otherwise looks typed.
    RefererCheckRequest typed = typedNavigation();
    // Without this line the same request passes, so a Referer that is present takes precedence
    // over the typed navigation rule.
    typed.referer = "http://evil.example/";
    EXPECT_EQ(checkReferer(typed), RefererVerdict::Foreign);
}

TEST(RefererCheckTest, WebSocketPathsNeedNoReferer) {
    RefererCheckRequest request;
    request.method = "GET";
    request.uri = "/UpdateServiceProxySkeleton/allEvents.ws";
    EXPECT_EQ(checkReferer(request), RefererVerdict::Pass);
    // Even a foreign Referer leaves the verdict at Pass, so the path is decisive here. For the
    // events socket, a foreign Origin is refused with 403, which AgentEventsTest.cpp covers.
    request.referer = "http://evil.example/";
    EXPECT_EQ(checkReferer(request), RefererVerdict::Pass);
}

}  // namespace
