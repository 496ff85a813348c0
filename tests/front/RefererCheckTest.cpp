// The own-origin rule for Referer, Host and Origin, typed navigation and the web socket path test, as
// tables of header values.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "websocket/RefererCheck.h"

namespace {

struct TextCase {
    const char* text;
    bool expected;
};

// Every row is judged for a server on port 35600.
constexpr uint16_t kOwnPort = 35600;

const TextCase kRefererCases[] = {
    {"http://127.0.0.1:35600/", true},
    {"http://127.0.0.1:35600", true},
    {"http://127.0.0.1:35600/ux/index.html", true},
    {"http://127.1.2.3:35600/", true},
    {"http://localhost:35600/ux/index.html", true},
    {"http://localhost:35600", true},
    {"http://127.0.0.1/", false},  // no port: port 80, another server
    {"http://127.0.0.1", false},
    {"http://localhost/a", false},
    {"http://127.0.0.1:35601/", false},  // another port of this machine
    {"http://127.0.0.1:8000/page.html", false},
    {"http://127.0.0.1:80/", false},
    {"http://127.0.0.1:356001/", false},  // the port with more digits
    {"http://127.0.0.1:3560/", false},
    {"http://127.0.0.1:35600x/", false},  // the port with trailing text
    {"http://127.0.0.1:35600.evil.example/", false},
    {"http://127.0.0.1:35600@evil.example/", false},
    {"http://127.0.0.1:35600?x", false},
    {"http://127.0.0.1:035600/", false},  // written otherwise than a browser writes it
    {"http://127.0.0.1:+35600/", false},
    {"http://127.0.0.1: 35600/", false},
    {"http://127.0.0.1:/", false},
    {"http://127.0.0.1::35600/", false},
    {"https://127.0.0.1:35600/", false},
    {"HTTP://127.0.0.1:35600/", false},  // the scheme is compared byte for byte
    {"Http://localhost:35600/", false},
    {"http://LOCALHOST:35600/", false},
    {"http://localhost.evil.example:35600/", false},  // only begins like the loopback name
    {"http://localhostx:35600/", false},
    {"http://127.0.0.1.evil.example:35600/", false},  // only begins like a loopback address
    {"http://127.evil.example:35600/", false},
    {"http://128.0.0.1:35600/", false},
    {"http://127.0.0:35600/", false},
    {"http://127.0.0.256:35600/", false},
    {"http://127.0.0.1a:35600/", false},
    {"http://127..0.1:35600/", false},
    {"http://:35600/", false},
    {"http:///", false},
    {"http://", false},
    {"", false},
    {" http://127.0.0.1:35600/", false},
    {"ftp://127.0.0.1:35600/", false},
};

TEST(RefererCheckTest, OwnOriginRefererTable) {
    for (const TextCase& row : kRefererCases)
        EXPECT_EQ(isOwnOriginReferer(row.text, kOwnPort), row.expected) << row.text;
}

TEST(RefererCheckTest, AUrlWithoutPortIsPort80AndPort0MatchesNothing) {
    EXPECT_TRUE(isOwnOriginReferer("http://127.0.0.1/", 80));
    EXPECT_TRUE(isOwnOriginReferer("http://127.0.0.1:80/", 80));
    EXPECT_TRUE(isOwnHost("localhost", 80));
    EXPECT_TRUE(isOwnOrigin("http://localhost", 80));
    EXPECT_FALSE(isOwnOriginReferer("http://127.0.0.1:0/", 0));
    EXPECT_FALSE(isOwnHost("127.0.0.1:0", 0));
    EXPECT_FALSE(isOwnOrigin("http://127.0.0.1:0", 0));
}

const TextCase kHostCases[] = {
    {"127.0.0.1:35600", true},    {"localhost:35600", true},
    {"127.9.8.7:35600", true},    {"127.0.0.1", false},         // no port
    {"localhost", false},         {"127.0.0.1:35601", false},   // another port
    {"127.0.0.1:8000", false},    {"127.0.0.1:35600x", false},  // the port with trailing text
    {"127.0.0.1:356001", false},  {"127.0.0.1:35600/", false},
    {"127.0.0.1:35600 ", false},  {"127.0.0.1:", false},
    {"example.com:35600", false}, {"localhost.example.com:35600", false},
    {"10.0.0.1:35600", false},    {"127.0.0.1.nip.io:35600", false},
    {"LOCALHOST:35600", false},   {"", false},
};

TEST(RefererCheckTest, OwnHostTable) {
    for (const TextCase& row : kHostCases) EXPECT_EQ(isOwnHost(row.text, kOwnPort), row.expected) << row.text;
}

const TextCase kOriginCases[] = {
    {"http://127.0.0.1:35600", true},
    {"http://localhost:35600", true},
    {"http://127.1.2.3:35600", true},
    {"http://127.0.0.1", false},  // no port
    {"http://localhost", false},
    {"http://127.0.0.1:35601", false},  // another port
    {"http://127.0.0.1:8000", false},
    {"http://127.0.0.1:35600x", false},  // the port with trailing text
    {"http://127.0.0.1:356001", false},
    {"http://127.0.0.1:35600/", false},  // an Origin has no path
    {"HTTP://127.0.0.1:35600", false},   // uppercase scheme
    {"https://127.0.0.1:35600", false},
    {"http://localhost.evil.example:35600", false},
    {"http://127.0.0.1.evil.example:35600", false},
    {"http://128.0.0.1:35600", false},
    {"null", false},
    {"", false},
};

TEST(RefererCheckTest, OwnOriginTable) {
    for (const TextCase& row : kOriginCases)
        EXPECT_EQ(isOwnOrigin(row.text, kOwnPort), row.expected) << row.text;
}

TEST(RefererCheckTest, UpgradeHeaderTable) {
    for (const char* value : {"websocket", "WebSocket", "WEBSOCKET"})
        EXPECT_TRUE(isWebSocketUpgrade(value)) << value;
    for (const char* value : {"", "h2c", "websocket2", "websocket, h2c"})
        EXPECT_FALSE(isWebSocketUpgrade(value)) << value;
    EXPECT_FALSE(isWebSocketUpgrade(nullptr));
}

RefererCheckRequest typedNavigation() {
    RefererCheckRequest request;
    request.method = "GET";
    request.route = RequestRoute::Resources;
    request.host = "127.0.0.1:35600";
    request.secFetchSite = "none";
    request.secFetchMode = "navigate";
    request.ownPort = 35600;
    return request;
}

TEST(RefererCheckTest, TypedNavigationPassesWithoutReferer) {
    EXPECT_EQ(checkReferer(typedNavigation()), RefererVerdict::Pass);
    RefererCheckRequest byName = typedNavigation();
    byName.host = "localhost:35600";
    EXPECT_EQ(checkReferer(byName), RefererVerdict::Pass);
}

TEST(RefererCheckTest, TypedNavigationNearMissesAreRefused) {
    struct NearMiss {
        const char* reason;
        void (*change)(RefererCheckRequest&);
    };
    const NearMiss kNearMisses[] = {
        {"no Sec-Fetch-Site", [](RefererCheckRequest& r) { r.secFetchSite = nullptr; }},
        {"no Sec-Fetch-Mode", [](RefererCheckRequest& r) { r.secFetchMode = nullptr; }},
        {"same-origin fetch", [](RefererCheckRequest& r) { r.secFetchSite = "same-origin"; }},
        {"cross-site navigation", [](RefererCheckRequest& r) { r.secFetchSite = "cross-site"; }},
        {"not a navigation", [](RefererCheckRequest& r) { r.secFetchMode = "cors"; }},
        {"non-loopback Host", [](RefererCheckRequest& r) { r.host = "evil.example:35600"; }},
        {"Host of another port", [](RefererCheckRequest& r) { r.host = "127.0.0.1:35601"; }},
        {"Host without port", [](RefererCheckRequest& r) { r.host = "127.0.0.1"; }},
        {"rebound host name", [](RefererCheckRequest& r) { r.host = "localhost.evil.example"; }},
        {"no Host", [](RefererCheckRequest& r) { r.host = nullptr; }},
        {"POST", [](RefererCheckRequest& r) { r.method = "POST"; }},
        {"HEAD", [](RefererCheckRequest& r) { r.method = "HEAD"; }},
        {"service call", [](RefererCheckRequest& r) { r.route = RequestRoute::ServiceProxy; }},
        {"web socket manager path", [](RefererCheckRequest& r) { r.route = RequestRoute::WebSocket; }},
    };
    for (const NearMiss& row : kNearMisses) {
        RefererCheckRequest request = typedNavigation();
        row.change(request);
        EXPECT_FALSE(isTypedNavigation(request)) << row.reason;
        EXPECT_EQ(checkReferer(request), RefererVerdict::Missing) << row.reason;
    }
}

TEST(RefererCheckTest, VerdictsForRefererValues) {
    RefererCheckRequest request;
    request.method = "GET";
    request.ownPort = 35600;
    EXPECT_EQ(checkReferer(request), RefererVerdict::Missing);
    request.referer = "http://127.0.0.1:35600/index.html";
    EXPECT_EQ(checkReferer(request), RefererVerdict::Pass);
    request.referer = "https://127.0.0.1/";
    EXPECT_EQ(checkReferer(request), RefererVerdict::Foreign);
    // The same Referer on a server of another port is another origin.
    request.referer = "http://127.0.0.1:35600/index.html";
    request.ownPort = 35601;
    EXPECT_EQ(checkReferer(request), RefererVerdict::Foreign);
    // A foreign Referer is refused even when the request otherwise looks typed.
    RefererCheckRequest typed = typedNavigation();
    typed.referer = "http://evil.example/";
    EXPECT_EQ(checkReferer(typed), RefererVerdict::Foreign);
}

// The exemption is the upgrade's on the web socket route alone; an upgrade header on a service call or a
// resource changes nothing.
TEST(RefererCheckTest, VerdictsFollowTheRoute) {
    using V = RefererVerdict;
    struct Row {
        RequestRoute route;
        bool upgrade;
        V none, foreign, own;
    };
    const Row rows[] = {
        {RequestRoute::WebSocket, true, V::Pass, V::Pass, V::Pass},
        {RequestRoute::WebSocket, false, V::Missing, V::Foreign, V::Pass},
        {RequestRoute::ServiceProxy, true, V::Missing, V::Foreign, V::Pass},
        {RequestRoute::ServiceProxy, false, V::Missing, V::Foreign, V::Pass},
        {RequestRoute::Resources, true, V::Missing, V::Foreign, V::Pass},
        {RequestRoute::Resources, false, V::Missing, V::Foreign, V::Pass},
    };
    for (const Row& row : rows) {
        RefererCheckRequest request;
        request.method = "GET";
        request.route = row.route;
        request.upgrade = row.upgrade;
        request.ownPort = 35600;
        const std::string label =
            std::to_string(static_cast<int>(row.route)) + (row.upgrade ? " upgrade" : "");
        EXPECT_EQ(checkReferer(request), row.none) << label;
        request.referer = "http://evil.example/";
        EXPECT_EQ(checkReferer(request), row.foreign) << label;
        request.referer = "http://127.0.0.1:35600/ux/index.html";
        EXPECT_EQ(checkReferer(request), row.own) << label;
    }
}

}  // namespace
