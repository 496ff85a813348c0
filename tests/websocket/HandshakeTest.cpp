// Opening handshake vectors: draft 76 challenge arithmetic and replies, the draft 75 reply, RFC 6455's
// accept value and the Origin guard, each over an upgrade request read by the engine's own parser.
#include "websocket/Handshake.h"

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

#include "engine/request_parse.h"

namespace {

// Header lines in the order they are sent.
using Headers = std::vector<std::pair<std::string, std::string>>;

// Puts the body directly behind the blank line that ends the head, as the bytes would lie in a
// receive buffer.
std::string requestWithBody(const std::string& body) {
    return std::string("GET /demo HTTP/1.1\r\nHost: example.com\r\n\r\n") + body;
}

// With an empty body the size is that of the head including its blank line, so this is also the
// index of the first body byte.
const int32_t kHeadLength = static_cast<int32_t>(requestWithBody("").size());

// An upgrade request as the engine hands it on: its head parsed in place, and the copy of the bytes as
// they came (the head and what followed it).
struct Upgrade {
    std::string buffer;
    std::string raw;
    request_details request{};
};

std::unique_ptr<Upgrade> upgrade(const Headers& headers, const std::string& afterHead,
                                 const std::string& method = "GET") {
    auto parsed = std::make_unique<Upgrade>();
    std::string head = method + " /demo HTTP/1.1\r\nHost: example.com\r\n";
    for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
    head += "\r\n";
    parsed->raw = head + afterHead;
    parsed->buffer = parsed->raw;
    EXPECT_EQ(parse_request_head(parsed->buffer.data(), static_cast<int>(head.size()), &parsed->request), 0)
        << head;
    parsed->request.raw_request = parsed->raw.data();
    parsed->request.head_length = static_cast<int32_t>(head.size());
    parsed->request.data_length = static_cast<int32_t>(parsed->raw.size());
    return parsed;
}

HandshakeReply handshake(const Headers& headers, const std::string& afterHead, const std::string& path,
                         bool originCheck, uint16_t ownPort) {
    return buildHandshakeReply(upgrade(headers, afterHead)->request, path, originCheck, ownPort);
}

TEST(Draft76KeyPart, DividesTheDigitsBySpaceCount) {
    // The digits are read as one number and divided by the count of spaces, wherever either of
    // them stands: "1 2    " gives 12 and five spaces, hence 2. A part of 0 is a valid result and
    // differs from nullopt, which means that the key cannot be used.
    struct {
        std::string key;
        std::optional<uint32_t> part;
    } cases[] = {
        {"1 2 3 ", 41},        // 123 / 3
        {"1x2  ", 6},          // letters are ignored
        {"1 2    ", 2},        // 12 / 5, remainder dropped
        {"12   ", 4},          // 12 / 3
        {"abc  ", 0},          // no digits read as 0
        {"12", std::nullopt},  // no space: the draft says abort
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(draft76KeyPart(c.key), c.part) << "key [" << c.key << "]";
}

TEST(Draft76Key3, TakesEightBytesAfterTheHeadOrEightFF) {
    const std::string raw = requestWithBody("ABCDEFGH");
    // The last argument is the count of bytes received, head included, so head length + 8 means
    // that the eight key bytes have arrived.
    EXPECT_EQ(draft76Key3(raw, kHeadLength, kHeadLength + 8), "ABCDEFGH");
    const std::string seven = requestWithBody("ABCDEFG");
    // With seven bytes there is no partial key: those that did arrive are dropped and all eight
    // become 0xFF.
    EXPECT_EQ(draft76Key3(seven, kHeadLength, kHeadLength + 7), std::string(8, '\xFF'));
    EXPECT_EQ(draft76Key3(requestWithBody(""), kHeadLength, kHeadLength), std::string(8, '\xFF'));
}

// The two sample handshakes published with draft 76 (hixie-76 / hybi-00).
struct PublishedSample {
    // The inputs of one handshake and the 16 bytes that answer it. The third key travels as the
    // request body, not as a header.
    std::string key1, key2, key3, answer;
};
// In the first sample key1 has the digits 1868545188 and 12 spaces, giving 155712099; key2 has
// 1733470270 and 10 spaces, giving 173347027. In the second, key1's digits form 4146546015, which
// fits an unsigned 32-bit number but not a signed one.
const PublishedSample kSamples[] = {
    {"18x 6]8vM;54 *(5:  {   U1]8  z [  8", "1_ tx7X d  <  nw  334J702) 7]o}` 0", "Tm[K T2u",
     "fQJ,fN/4F4!~K~MH"},
    {"4 @1  46546xW%0l 1 5", "12998 5 Y3 1  .P00", "^n:ds[4U", "8jKS'y:G*Co,Wxa-"},
};

TEST(Draft76Response, PublishedSamplesGiveTheirAnswers) {
    for (const auto& s : kSamples) {
        // The parts are dereferenced unchecked, which holds because each sample key contains
        // spaces.
        EXPECT_EQ(draft76Response(*draft76KeyPart(s.key1), *draft76KeyPart(s.key2), s.key3), s.answer);
    }
}

TEST(Draft76Response, ZeroBytesAreHashedAndKept) {
    // The explicit length keeps the eight zero bytes; without it the string would be empty.
    const std::string key3("\0\0\0\0\0\0\0\0", 8);
    const std::string answer = draft76Response(0, 0, key3);
    ASSERT_EQ(answer.size(), 16u);
    // Both inputs start with the zero bytes of the two zero parts. Hashing that stopped at a zero
    // byte would see the same input twice and give equal answers.
    EXPECT_NE(answer, draft76Response(0, 0, std::string(8, '\x01')));
}

TEST(BuildHandshakeReply, Draft76ReplyByteForByte) {
    const auto& s = kSamples[0];
    const Headers headers{
        {"Sec-WebSocket-Key1", s.key1}, {"Sec-WebSocket-Key2", s.key2}, {"Origin", "http://127.0.0.1:35600"}};
    const auto reply = handshake(headers, s.key3, "/UpdateServiceProxySkeleton/allEvents.ws", true, 35600);
    EXPECT_EQ(reply.kind, HandshakeReply::Kind::Draft76);
    EXPECT_EQ(reply.head,
              "HTTP/1.1 101 Web Socket Protocol Handshake\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Origin: http://127.0.0.1:35600\r\n"
              "Sec-WebSocket-Location: ws://127.0.0.1:35600/UpdateServiceProxySkeleton/allEvents.ws\r\n\r\n");
    EXPECT_EQ(reply.body, s.answer);
}

TEST(BuildHandshakeReply, SevenBytesAfterTheHeadUseEightFF) {
    const auto& s = kSamples[1];
    const Headers headers{
        {"Sec-WebSocket-Key1", s.key1}, {"Sec-WebSocket-Key2", s.key2}, {"Origin", "http://x"}};
    const auto reply = handshake(headers, s.key3.substr(0, 7), "/a.ws", false, 35600);
    EXPECT_EQ(reply.body,
              draft76Response(*draft76KeyPart(s.key1), *draft76KeyPart(s.key2), std::string(8, '\xFF')));
}

TEST(BuildHandshakeReply, HttpsOriginGivesSecureLocation) {
    const Headers headers{
        {"Sec-WebSocket-Key1", "1 2"}, {"Sec-WebSocket-Key2", "3 4"}, {"Origin", "https://h:1"}};
    const auto reply = handshake(headers, "", "/p.ws", false, 35600);
    EXPECT_NE(reply.head.find("Sec-WebSocket-Location: wss://h:1/p.ws\r\n\r\n"), std::string::npos);
}

TEST(BuildHandshakeReply, FallsBackToDraft75WithoutTheKeyPair) {
    for (const Headers& headers :
         {Headers{{"Origin", "http://127.0.0.1:35600"}},
          Headers{{"Origin", "http://127.0.0.1:35600"}, {"Sec-WebSocket-Key1", "1 2"}},
          Headers{{"Origin", "http://127.0.0.1:35600"},
                  {"sec-websocket-key1", "1 2"},
                  {"sec-websocket-key2", "3 4"}}}) {
        const auto reply = handshake(headers, "", "/a.ws", true, 35600);
        EXPECT_EQ(reply.kind, HandshakeReply::Kind::Draft75);
        EXPECT_EQ(
            reply.head,
            "HTTP/1.1 101 Web Socket Protocol Handshake\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
            "WebSocket-Origin: http://127.0.0.1:35600\r\nWebSocket-Location: "
            "ws://127.0.0.1:35600/a.ws\r\n\r\n");
        EXPECT_TRUE(reply.body.empty());
    }
}

TEST(BuildHandshakeReply, RefusesWithoutAnyReply) {
    const Headers cases[] = {
        {{"Origin", "htt"}},  // no location
        {},                   // no Origin
        {{"Origin", "http://x"},
         {"Sec-WebSocket-Key1", "12"},
         {"Sec-WebSocket-Key2", "3 4"}},   // key without space
        {{"origin", "http://127.0.0.1"}},  // the draft reads the exact name only
    };
    for (const auto& headers : cases) {
        const auto reply = handshake(headers, "", "/a.ws", false, 35600);
        EXPECT_EQ(reply.kind, HandshakeReply::Kind::Refused);
        EXPECT_TRUE(reply.head.empty());
        EXPECT_TRUE(reply.body.empty());
    }
}

TEST(Rfc6455Accept, SampleKeyGivesSampleAccept) {
    // The accept value is the Base64 form of a SHA-1 hash over the key text joined with the
    // protocol's fixed GUID; the key is not decoded first.
    EXPECT_EQ(rfc6455Accept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(BuildHandshakeReply, Rfc6455Reply) {
    const Headers headers{{"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                          {"Sec-WebSocket-Version", "13"},
                          {"Origin", "http://127.0.0.1:35600"}};
    const auto reply = handshake(headers, "", "/a.ws", true, 35600);
    EXPECT_EQ(reply.kind, HandshakeReply::Kind::Rfc6455);
    EXPECT_EQ(reply.head,
              "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
}

TEST(BuildHandshakeReply, Rfc6455KeyWithAnotherVersionGets426) {
    const Headers headers{{"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}, {"Sec-WebSocket-Version", "8"}};
    const auto reply = handshake(headers, "", "/a.ws", true, 35600);
    EXPECT_EQ(reply.kind, HandshakeReply::Kind::VersionRequired);
    EXPECT_EQ(reply.head.rfind("HTTP/1.1 426 Upgrade Required\r\nSec-WebSocket-Version: 13\r\n", 0), 0u);
}

TEST(BuildHandshakeReply, ForeignOriginIsForbiddenOnlyWhileTheCheckIsOn) {
    const Headers headers{{"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                          {"Sec-WebSocket-Version", "13"},
                          {"Origin", "http://evil.example"}};
    const auto on = handshake(headers, "", "/a.ws", true, 35600);
    EXPECT_EQ(on.kind, HandshakeReply::Kind::Forbidden);
    EXPECT_EQ(on.head.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u);
    EXPECT_EQ(on.head.find("Sec-WebSocket-Accept"), std::string::npos);
    const auto off = handshake(headers, "", "/a.ws", false, 35600);
    EXPECT_EQ(off.kind, HandshakeReply::Kind::Rfc6455);

    const Headers noOrigin{{"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                           {"Sec-WebSocket-Version", "13"}};
    EXPECT_EQ(handshake(noOrigin, "", "/a.ws", true, 35600).kind, HandshakeReply::Kind::Rfc6455);
}

TEST(BuildHandshakeReply, OnlyThisServersOwnOriginOpensWhileTheCheckIsOn) {
    struct {
        const char* origin;
        bool opens;
    } cases[] = {
        {"http://127.0.0.1:35600", true},   {"http://localhost:35600", false},
        {"http://127.0.0.2:35600", false},  {"http://[::1]:35600", false},
        {"http://127.0.0.1:35601", false},  // another server of this machine
        {"http://127.0.0.1", false},        // no port
        {"http://127.0.0.1:35600x", false}, {"HTTP://127.0.0.1:35600", false},
        {"https://127.0.0.1:35600", false}, {"null", false},
    };
    for (const auto& c : cases) {
        const Headers headers{{"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                              {"Sec-WebSocket-Version", "13"},
                              {"origin", c.origin}};
        const auto reply = handshake(headers, "", "/a.ws", true, 35600);
        EXPECT_EQ(reply.kind, c.opens ? HandshakeReply::Kind::Rfc6455 : HandshakeReply::Kind::Forbidden)
            << c.origin;
        // The same Origin on a server of another port is foreign.
        EXPECT_EQ(handshake(headers, "", "/a.ws", true, 35602).kind, HandshakeReply::Kind::Forbidden)
            << c.origin;
    }
}

}  // namespace

// The handshake reads the request the engine parsed: its method, and its headers through the engine's
// one case-insensitive view, every Origin of them counted.
TEST(BuildHandshakeReply, ReadsTheMethodAndEveryOriginThroughTheEnginesView) {
    const Headers rfc6455{{"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="}, {"SEC-WEBSOCKET-VERSION", "13"}};
    EXPECT_EQ(handshake(rfc6455, "", "/a.ws", true, 35600).kind, HandshakeReply::Kind::Rfc6455);
    EXPECT_EQ(buildHandshakeReply(upgrade(rfc6455, "", "POST")->request, "/a.ws", true, 35600).kind,
              HandshakeReply::Kind::BadRequest);

    Headers twoOrigins = rfc6455;
    twoOrigins.emplace_back("Origin", "http://127.0.0.1:35600");
    twoOrigins.emplace_back("origin", "http://127.0.0.1:35600");
    EXPECT_EQ(handshake(twoOrigins, "", "/a.ws", true, 35600).kind, HandshakeReply::Kind::Forbidden);
    EXPECT_EQ(handshake(twoOrigins, "", "/a.ws", false, 35600).kind, HandshakeReply::Kind::Rfc6455);
}
