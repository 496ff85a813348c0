// Digest authentication: the header parser and the response check on bytes (with the example of RFC
// 2617), the nonce store's freshness, replay and memory rules, and the real engine challenging and
// admitting requests guarded by protect_uri, global_passwords_file and a directory's ".htpasswd".
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/extras/digest_auth.h"
#include "tests/engine/EngineTestSupport.h"
#include "tests/engine/extras/ExtrasTestSupport.h"

using namespace enginetest;
using namespace extrastest;

namespace {

// Turns a null pointer into text, since a std::string can't be built from one. An absent field
// thereby stays distinct from one that is present but empty.
std::string field(const char* value) {
    return value == nullptr ? "<absent>" : value;
}

TEST(DigestHeaderParse, ReadsTheFieldsAClientSends) {
    // A null pointer in a row means that the field must be absent after parsing.
    struct Row {
        const char* header;
        bool digest;
        const char* user;
        const char* uri;
        const char* nonce;
        const char* nc;
        const char* qop;
        const char* response;
    } rows[] = {
        {"Digest username=\"Mufasa\", realm=\"r\", nonce=\"123\", uri=\"/dir/index.html\", qop=auth, "
         "nc=00000001, cnonce=\"0a4f113b\", response=\"6629fae49393a05397450978507c4ef1\"",
         true, "Mufasa", "/dir/index.html", "123", "00000001", "auth", "6629fae49393a05397450978507c4ef1"},
        {"dIgEsT username=u, uri=/x", true, "u", "/x", nullptr, nullptr, nullptr, nullptr},
        // Unknown names are skipped; an empty unquoted value ends the parsing.
        {"Digest algorithm=MD5, username=\"a\", nc=, nonce=\"9\"", true, "a", nullptr, nullptr, nullptr,
         nullptr, nullptr},
        {"Basic dXNlcjpwYXNz", false, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
        {"Digest", false, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    for (const Row& row : rows) {
        // The parsed fields point into this buffer, so it has to live as long as the header is
        // read.
        char storage[DIGEST_HEADER_STORAGE];
        digest_header header;
        // Rows that aren't Digest go through the field checks as well: a refused header must leave
        // these fields null, not unset. "Digest" with nothing after it counts as refused.
        EXPECT_EQ(parse_digest_header(row.header, storage, sizeof(storage), &header), row.digest)
            << row.header;
        EXPECT_EQ(field(header.user), field(row.user)) << row.header;
        EXPECT_EQ(field(header.uri), field(row.uri)) << row.header;
        EXPECT_EQ(field(header.nonce), field(row.nonce)) << row.header;
        EXPECT_EQ(field(header.nc), field(row.nc)) << row.header;
        EXPECT_EQ(field(header.qop), field(row.qop)) << row.header;
        EXPECT_EQ(field(header.response), field(row.response)) << row.header;
    }
}

TEST(DigestHeaderParse, LongHeadersStayInsideTheStorage) {
    const std::string header = "Digest username=\"" + std::string(2000, 'u') + "\"";
    // The 16 extra bytes aren't announced to the parser. The first of them must keep its 'Z', so
    // even a closing zero byte written one place too far would show.
    char storage[DIGEST_HEADER_STORAGE + 16];
    memset(storage, 'Z', sizeof(storage));
    digest_header parsed;
    // The result tells whether the scheme is Digest, not whether the fields fitted: an overlong
    // name still gives true.
    EXPECT_TRUE(parse_digest_header(header.c_str(), storage, DIGEST_HEADER_STORAGE, &parsed));
    EXPECT_EQ(storage[DIGEST_HEADER_STORAGE], 'Z');
}

TEST(DigestHeaderParse, ArbitraryBytesKeepEveryFieldInsideTheStorage) {
    // A fixed seed, and remainders instead of a library distribution, give the same inputs with
    // any standard library, so a failing input comes back on the next run.
    std::mt19937 random(20260101);
    // Separators, quotes, a backslash and letters of the field names, so that random text often
    // comes close to real fields. The last byte, 0xff, is negative where char is signed. There is
    // no zero byte, as c_str() would end the input there.
    const std::string alphabet = "=\", \tusernamecnoncequri\\x\x01\xff";
    std::vector<std::string> inputs = {"Digest =",           "Digest ==\"",
                                       "Digest username=\"", "Digest username=\"\"",
                                       "Digest a==b  ,c=d,", "Digest username"};
    for (int i = 0; i < 2000; ++i) {
        std::string text = "Digest ";
        // 0 to 79 characters after "Digest ", so some inputs fit the 64 bytes of storage below and
        // others don't.
        const size_t len = random() % 80;
        for (size_t j = 0; j < len; ++j) text += alphabet[random() % alphabet.size()];
        inputs.push_back(text);
    }
    for (const std::string& input : inputs) {
        char storage[64];
        digest_header header;
        // Each input starts with "Digest " and must be accepted as such, even when no usable field
        // follows.
        ASSERT_TRUE(parse_digest_header(input.c_str(), storage, sizeof(storage), &header));
        for (const char* value :
             {header.user, header.uri, header.cnonce, header.response, header.qop, header.nc, header.nonce}) {
            if (value == nullptr) continue;
            ASSERT_GE(value, storage) << input;
            // value + strlen(value) is the address of the closing zero byte, which must lie inside
            // too: three letters at offset 60 end at 63, the last byte allowed; four would be one
            // too many.
            ASSERT_LT(value + strlen(value), storage + sizeof(storage)) << input;
        }
    }
}

TEST(DigestResponse, MatchesTheExampleOfRfc2617AndTheLengthRule) {
    const char* ha1 = "939e7578ed9e3c518a452acee763bce9";  // Mufasa:testrealm@host.com:Circle Of Life
    const char* nonce = "dcd98b7102dd2f0e8b11d0f600bfb0c093";
    // Ties the constant to its source: the first hash of the scheme is the MD5 of user, realm and
    // password joined by colons, the same value a password file stores.
    EXPECT_EQ(md5Hex("Mufasa:testrealm@host.com:Circle Of Life"), ha1);
    struct Row {
        const char* response;
        bool matches;
    } rows[] = {
        {"6629fae49393a05397450978507c4ef1", true},   {"6629FAE49393A05397450978507C4EF1", true},
        {"6629fae49393a05397450978507c4ef", false},    // 31 characters
        {"6629fae49393a05397450978507c4ef10", false},  // 33 characters
        {"7629fae49393a05397450978507c4ef1", false},
    };
    // Hex digits match in either case, but the length must be exactly 32: the 31-character row is
    // a correct prefix and the 33-character row a correct response with one more digit, and both
    // are refused.
    for (const Row& row : rows) {
        EXPECT_EQ(digest_response_matches("GET", ha1, "/dir/index.html", nonce, "00000001", "0a4f113b",
                                          "auth", row.response),
                  row.matches)
            << row.response;
    }
    // The method is hashed into the response, so one computed for GET must not admit a POST to the
    // same address.
    EXPECT_FALSE(digest_response_matches("POST", ha1, "/dir/index.html", nonce, "00000001", "0a4f113b",
                                         "auth", "6629fae49393a05397450978507c4ef1"));
}

TEST(DigestNonces, FreshIssuedNoncesWithGrowingCountsOnly) {
    digest_nonce_store store;
    // The time is passed in by the caller, so ageing can be tested without waiting.
    const int64_t now = 1000000;
    const std::string nonce = std::to_string(digest_issue_nonce(&store, now));
    const std::string other = std::to_string(digest_issue_nonce(&store, now));
    EXPECT_NE(nonce, other);  // two clients in the same second must not share a nonce
    EXPECT_TRUE(digest_accept_nonce(&store, nonce.c_str(), "00000001", now));
    EXPECT_FALSE(digest_accept_nonce(&store, nonce.c_str(), "00000001", now + 1));  // replay
    // A count has to be higher than the last one accepted, not the next in line: 3 may follow 1,
    // after which the skipped 2 is refused.
    EXPECT_TRUE(digest_accept_nonce(&store, nonce.c_str(), "00000003", now + 1));
    EXPECT_FALSE(digest_accept_nonce(&store, nonce.c_str(), "00000002", now + 1));  // going back
    // A count needs no leading zeros. The lifetime excludes its end: one second before it the
    // nonce is still accepted, at exactly that age it isn't.
    EXPECT_TRUE(digest_accept_nonce(&store, other.c_str(), "1", now + DIGEST_NONCE_LIFETIME_SECONDS - 1));
    EXPECT_FALSE(
        digest_accept_nonce(&store, other.c_str(), "2", now + DIGEST_NONCE_LIFETIME_SECONDS));  // stale
    // An empty count, one that isn't hexadecimal, one of nine digits and one with a sign. The
    // nonce is fresh and its last count was 3, so "123456789" can't be refused for being too low.
    for (const char* bad : {"", "x1", "123456789", "-1"}) {
        EXPECT_FALSE(digest_accept_nonce(&store, nonce.c_str(), bad, now + 2)) << bad;
    }
    // The count would do for a new nonce, so the refusal has to come from the store not knowing
    // these values, including texts that aren't numbers.
    for (const char* invented : {"12345", "", "abc", "0"}) {
        EXPECT_FALSE(digest_accept_nonce(&store, invented, "00000009", now + 2)) << invented;
    }
}

TEST(DigestNonces, MemoryIsBoundedByForgettingTheOldest) {
    digest_nonce_store store;
    const std::string first = std::to_string(digest_issue_nonce(&store, 100));
    const std::string second = std::to_string(digest_issue_nonce(&store, 101));
    // Together with the two above this issues DIGEST_NONCE_CAPACITY + 1 nonces, one more than
    // fits. The first, from time 100, has to make room, while the second, from 101, must survive.
    for (int i = 0; i < DIGEST_NONCE_CAPACITY - 1; ++i) digest_issue_nonce(&store, 102);
    EXPECT_FALSE(digest_accept_nonce(&store, first.c_str(), "1", 110));
    EXPECT_TRUE(digest_accept_nonce(&store, second.c_str(), "1", 110));
    // Expired entries are reused before live ones are given up.
    const std::string late = std::to_string(digest_issue_nonce(&store, 101 + DIGEST_NONCE_LIFETIME_SECONDS));
    // When this nonce was issued, the one from time 101 had just reached its full lifetime, while
    // those from 102 were a second short of it, so there was an expired entry to reuse.
    EXPECT_TRUE(digest_accept_nonce(&store, late.c_str(), "1", 102 + DIGEST_NONCE_LIFETIME_SECONDS));
}

// Three kinds of file to request: /private guarded through protect_uri, /team by its own
// .htpasswd, and public.txt by nothing. The files are written before a test starts its engine.
class DigestEngineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setHandler(nullptr);
        clearLog();
        root_.mkdir("private");
        root_.write("private/doc.txt", "protected text");
        root_.write("public.txt", "open text");
        root_.mkdir("team");
        root_.write("team/.htpasswd", passwordLine("carol", realm_, "c-pass"));
        root_.write("team/notes.txt", "team notes");
        // Kept in a directory of its own, outside the document root. Bob's entry is valid but
        // belongs to another realm, which lets a test tell a wrong realm from a wrong password.
        files_.write("passwords",
                     passwordLine("alice", realm_, "a-pass") + passwordLine("bob", "other.realm", "b-pass"));
    }

    // protect_uri has to stay the last entry: a test below replaces its value through back().
    Options options() const {
        return {{"num_threads", "2"},
                {"document_root", root_.path()},
                {"authentication_domain", realm_},
                {"protect_uri", "/private=" + files_.path() + "/passwords"}};
    }

    // Without an authorization the header is left out entirely; tests use such a request to draw
    // the challenge and take its nonce.
    std::string get(int port, const std::string& uri, const std::string& authorization = "") {
        std::string request = "GET " + uri + " HTTP/1.1\r\n";
        if (!authorization.empty()) request += "Authorization: " + authorization + "\r\n";
        return roundTrip(port, request + "\r\n");
    }

    // Shared by the password lines and the authentication_domain setting. The realm is part of the
    // stored hash, so if the two differed no password would match.
    const std::string realm_ = "test.realm";
    TempDir root_;
    TempDir files_;
};

TEST_F(DigestEngineTest, ChallengeNamesTheRealmAndADecimalNonce) {
    Engine engine(options());
    const std::string reply = get(engine.port(), "/private/doc.txt");
    EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "HTTP/1.1 401 Unauthorized");
    const std::string challenge = headerOf(reply, "WWW-Authenticate");
    // rfind with position 0 can match at the start alone, so this compares the beginning of the
    // challenge and leaves the varying nonce out.
    EXPECT_EQ(challenge.rfind("Digest qop=\"auth\", realm=\"test.realm\", nonce=\"", 0), 0u) << challenge;
    const std::string nonce = nonceOf(reply);
    ASSERT_FALSE(nonce.empty());
    // The cast matters: isdigit is undefined for a negative char other than EOF.
    for (char c : nonce) EXPECT_TRUE(isdigit(static_cast<unsigned char>(c))) << nonce;
    EXPECT_EQ(reply.find("protected text"), std::string::npos);
    EXPECT_EQ(bodyOf(get(engine.port(), "/public.txt")), "open text");
}

TEST_F(DigestEngineTest, CorrectResponseIsAdmittedOncePerCount) {
    Engine engine(options());
    const std::string nonce = nonceOf(get(engine.port(), "/private/doc.txt"));
    const DigestCredentials alice{"alice", realm_, "a-pass"};
    const std::string first = digestAuthorization(alice, "GET", "/private/doc.txt", nonce, "00000001");
    std::string reply = get(engine.port(), "/private/doc.txt", first);
    EXPECT_EQ(statusOf(reply), 200) << reply;
    EXPECT_EQ(bodyOf(reply), "protected text");
    // The same header again is a replay.
    EXPECT_EQ(statusOf(get(engine.port(), "/private/doc.txt", first)), 401);
    // The same nonce with a higher count is admitted: the refused replay has not used the nonce
    // up, and no new challenge is needed.
    reply = get(engine.port(), "/private/doc.txt",
                digestAuthorization(alice, "GET", "/private/doc.txt", nonce, "00000002"));
    EXPECT_EQ(bodyOf(reply), "protected text");
}

TEST_F(DigestEngineTest, WrongCredentialsAndUnknownNoncesAreRefused) {
    Engine engine(options());
    const std::string nonce = nonceOf(get(engine.port(), "/private/doc.txt"));
    // The rows share one nonce and, where they send a count, the same first one, so each is
    // refused for its own reason. Bob's password is right for his realm, but the engine guards
    // another. The row without a count carries a hash of just the password hash and the nonce.
    struct Row {
        const char* why;
        std::string authorization;
    } rows[] = {
        {"31-character response",
         digestAuthorization({"alice", realm_, "a-pass"}, "GET", "/private/doc.txt", nonce, "00000001", 31)},
        {"wrong password",
         digestAuthorization({"alice", realm_, "nope"}, "GET", "/private/doc.txt", nonce, "00000001")},
        {"user of another domain",
         digestAuthorization({"bob", "other.realm", "b-pass"}, "GET", "/private/doc.txt", nonce, "00000001")},
        {"unknown user",
         digestAuthorization({"mallory", realm_, "a-pass"}, "GET", "/private/doc.txt", nonce, "00000001")},
        {"invented nonce", digestAuthorization({"alice", realm_, "a-pass"}, "GET", "/private/doc.txt",
                                               "1234567890", "00000001")},
        // Matches the joined text that ends at the absent count, but a count is what replays are told by.
        {"no nonce count", "Digest username=\"alice\", nonce=\"" + nonce +
                               "\", uri=\"/private/doc.txt\", response=\"" +
                               md5Hex(md5Hex("alice:" + realm_ + ":a-pass") + ":" + nonce) + "\""},
        {"not Digest", "Basic YWxpY2U6YS1wYXNz"},
    };
    for (const Row& row : rows) {
        const std::string reply = get(engine.port(), "/private/doc.txt", row.authorization);
        EXPECT_EQ(statusOf(reply), 401) << row.why;
        EXPECT_EQ(reply.find("protected text"), std::string::npos) << row.why;
    }
    // None of the refused attempts used up the nonce's first count.
    EXPECT_EQ(statusOf(get(engine.port(), "/private/doc.txt",
                           digestAuthorization({"alice", realm_, "a-pass"}, "GET", "/private/doc.txt", nonce,
                                               "00000001"))),
              200);
}

TEST_F(DigestEngineTest, NonceOfAnotherEngineIsRefused) {
    Engine issuing(options());
    const std::string nonce = nonceOf(get(issuing.port(), "/private/doc.txt"));
    // Both engines run at once with the same files, realm and password, so the refusal can come
    // only from the nonce, which is known to the engine that issued it.
    Engine other(options());
    EXPECT_EQ(statusOf(get(other.port(), "/private/doc.txt",
                           digestAuthorization({"alice", realm_, "a-pass"}, "GET", "/private/doc.txt", nonce,
                                               "00000001"))),
              401);
}

TEST_F(DigestEngineTest, DirectoryPasswordFileAndGlobalFile) {
    Engine engine(options());
    // This nonce serves two requests, with counts 1 and 2. Repeating count 1 for the password file
    // would risk a 401 for replay and hide the 403 being tested.
    std::string nonce = nonceOf(get(engine.port(), "/team/notes.txt"));
    ASSERT_FALSE(nonce.empty());
    EXPECT_EQ(
        bodyOf(get(engine.port(), "/team/notes.txt",
                   digestAuthorization({"carol", realm_, "c-pass"}, "GET", "/team/notes.txt", nonce, "1"))),
        "team notes");
    // The password file itself is never served, even with valid credentials.
    EXPECT_EQ(
        statusOf(get(engine.port(), "/team/.htpasswd",
                     digestAuthorization({"carol", realm_, "c-pass"}, "GET", "/team/.htpasswd", nonce, "2"))),
        403);

    // The earlier settings stay and the global file is added. public.txt is open without it, so
    // the 401 below shows the file's effect.
    Options global = options();
    global.emplace_back("global_passwords_file", files_.path() + "/passwords");
    Engine guarded(global);
    EXPECT_EQ(statusOf(get(guarded.port(), "/public.txt")), 401);
    // A new nonce has to be fetched from this engine, as the one held so far was issued by the
    // other.
    nonce = nonceOf(get(guarded.port(), "/public.txt"));
    EXPECT_EQ(bodyOf(get(guarded.port(), "/public.txt",
                         digestAuthorization({"alice", realm_, "a-pass"}, "GET", "/public.txt", nonce, "1"))),
              "open text");
}

TEST_F(DigestEngineTest, UnreadableProtectFileFallsBackToTheDirectoryFile) {
    Options opts = options();
    // Points protect_uri at a file that is never written, for a folder that has its own .htpasswd.
    opts.back().second = "/team=" + files_.path() + "/missing";
    Engine engine(opts);
    const std::string reply = get(engine.port(), "/team/notes.txt");
    // A password file that can't be opened must not leave the folder open: the request carries no
    // credentials and is still challenged.
    EXPECT_EQ(statusOf(reply), 401);
    // The expected text stops after the colon because the system's error message follows and may
    // vary.
    EXPECT_TRUE(logContains("check_authorization: cannot open " + files_.path() + "/missing: "));
}

}  // namespace
