// The own-origin rule for Referer, Host and Origin (exactly http://127.0.0.1:PORT, every other loopback
// address or name foreign), typed navigation, the redirect of a typed localhost address, and the web
// socket path test, as tables of header values.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "request/RefererCheck.h"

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
    {"http://127.1.2.3:35600/", false},  // another loopback address: another account may serve it
    {"http://127.0.0.2:35600/evil.html", false},
    {"http://localhost:35600/ux/index.html", false},  // may reach [::1], which another account may hold
    {"http://localhost:35600", false},
    {"http://[::1]:35600/", false},
    {"http://[::ffff:127.0.0.1]:35600/", false},
    {"http://127.1:35600/", false},  // short and numeric forms of 127.0.0.1
    {"http://2130706433:35600/", false},
    {"http://0x7f.0.0.1:35600/", false},
    {"http://0177.0.0.1:35600/", false},
    {"http://127.0.0.01:35600/", false},
    {"http://127.0.0.1.:35600/", false},  // trailing dot
    {"http://localhost.:35600/", false},
    {"http://127.0.0.1:35600@127.0.0.2:35600/", false},  // userinfo: the host is what follows '@'
    {"http://evil@127.0.0.1:35600/", false},
    {"http://127.0.0.1%2e:35600/", false},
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
    EXPECT_TRUE(isOwnHost("127.0.0.1", 80));
    EXPECT_TRUE(isOwnOrigin("http://127.0.0.1", 80));
    EXPECT_FALSE(isOwnHost("localhost", 80));
    EXPECT_FALSE(isOwnOrigin("http://localhost", 80));
    EXPECT_EQ(ownOrigin(80), "http://127.0.0.1");
    EXPECT_EQ(ownOrigin(35600), "http://127.0.0.1:35600");
    EXPECT_FALSE(isOwnOriginReferer("http://127.0.0.1:0/", 0));
    EXPECT_FALSE(isOwnHost("127.0.0.1:0", 0));
    EXPECT_FALSE(isOwnOrigin("http://127.0.0.1:0", 0));
}

const TextCase kHostCases[] = {
    {"127.0.0.1:35600", true},    {"localhost:35600", false},  // redirected, not passed
    {"127.9.8.7:35600", false},   {"127.0.0.2:35600", false},
    {"[::1]:35600", false},       {"127.0.0.1.:35600", false},
    {"127.1:35600", false},       {"127.0.0.1", false},         // no port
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
    {"http://localhost:35600", false},
    {"http://127.1.2.3:35600", false},
    {"http://127.0.0.2:35600", false},
    {"http://[::1]:35600", false},
    {"http://127.0.0.1.:35600", false},
    {"http://127.0.0.1:35600@evil.example", false},
    {"http://evil.example@127.0.0.1:35600", false},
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
}

// "localhost:PORT" typed is sent on to the own origin; every other name, and localhost without the marks
// of a typed navigation, is refused as before.
TEST(RefererCheckTest, ATypedLocalhostAddressIsRedirectedAndNothingElseIs) {
    struct Row {
        const char* host;
        RefererVerdict verdict;
    };
    const Row rows[] = {
        {"localhost:35600", RefererVerdict::Redirect},   {"LOCALHOST:35600", RefererVerdict::Missing},
        {"localhost.:35600", RefererVerdict::Missing},   {"localhost:35601", RefererVerdict::Missing},
        {"localhost", RefererVerdict::Missing},          {"127.0.0.2:35600", RefererVerdict::Missing},
        {"[::1]:35600", RefererVerdict::Missing},        {"localhost:35600x", RefererVerdict::Missing},
        {"evil.example:35600", RefererVerdict::Missing}, {"127.0.0.1:35600", RefererVerdict::Pass},
    };
    for (const Row& row : rows) {
        RefererCheckRequest request = typedNavigation();
        request.host = row.host;
        EXPECT_EQ(checkReferer(request), row.verdict) << row.host;
    }
    RefererCheckRequest call = typedNavigation();
    call.host = "localhost:35600";
    call.route = RequestRoute::ServiceProxy;
    EXPECT_EQ(checkReferer(call), RefererVerdict::Missing);
    RefererCheckRequest fetched = typedNavigation();
    fetched.host = "localhost:35600";
    fetched.secFetchSite = "same-origin";
    EXPECT_EQ(checkReferer(fetched), RefererVerdict::Missing);
    RefererCheckRequest withReferer = typedNavigation();
    withReferer.host = "localhost:35600";
    withReferer.referer = "http://localhost:35600/ux/index.html";
    EXPECT_EQ(checkReferer(withReferer), RefererVerdict::Foreign);
}

// The redirect's target is the own origin and the request's path on it, whatever the path holds.
TEST(RefererCheckTest, TheRedirectTargetIsAlwaysAPathOfTheOwnOrigin) {
    struct Row {
        const char* path;
        const char* query;
        const char* location;
    };
    const Row rows[] = {
        {"/", nullptr, "http://127.0.0.1:35600/"},
        {"/ux/index.html", "lang=de&x=%41", "http://127.0.0.1:35600/ux/index.html?lang=de&x=%41"},
        {"//evil.example/x", nullptr, "http://127.0.0.1:35600//evil.example/x"},
        {"/@evil.example", nullptr, "http://127.0.0.1:35600/@evil.example"},
        {"/a b%?#", nullptr, "http://127.0.0.1:35600/a%20b%25%3F%23"},
        {"/x\r\nSet-Cookie: a=b", nullptr, "http://127.0.0.1:35600/x%0D%0ASet-Cookie:%20a=b"},
        {"/caf\xc3\xa9", "q=\xc3\xa9 \"<>", "http://127.0.0.1:35600/caf%C3%A9?q=%C3%A9%20%22%3C%3E"},
        {"", nullptr, "http://127.0.0.1:35600/"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(ownOriginLocation(row.path, row.query, 35600), row.location) << row.path;
    EXPECT_EQ(ownOriginLocation("/ux/", nullptr, 80), "http://127.0.0.1/ux/");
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
        {"another loopback address", [](RefererCheckRequest& r) { r.host = "127.0.0.2:35600"; }},
        {"IPv6 loopback", [](RefererCheckRequest& r) { r.host = "[::1]:35600"; }},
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
