// The pure request parsers on bytes: head scanning and the one reading of a head (every row also fed
// split at every byte offset, as the network may deliver it): its lines, its headers, the declared body
// length and what makes a head a 400; percent-decoding, URI normalisation, query values and keep-alive.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/request_parse.h"

namespace {

struct HeadRow {
    std::string bytes;
    int expected;  // request_head_length of the whole input
};

const std::vector<HeadRow> headRows = {
    {"GET / HTTP/1.1\r\n\r\n", 18},
    {"GET / HTTP/1.1\n\n", 16},
    {"GET / HTTP/1.1\r\nHost: a\r\n\r\nBODY", 27},
    {"GET / HTTP/1.1\r\nHost: a\r\n", 0},
    {"GET / HTTP/1.1\r\n\r", 0},  // the last byte is never the start of an end
    {"GET /\x01 HTTP/1.1\r\n", -1},
    {"GET /\x01 HTTP/1.1\r\n\r\n", 19},      // a complete head later wins over the bad byte
    {"GET /\xc3\xa9 HTTP/1.1\r\n\r\n", 20},  // bytes of 0x80 and above are not control bytes
    {"X: a\tb\r\n\r\n", 10},
    {"", 0},
    {"\n", 0},
};

// Feeds the bytes in two pieces the way read_request_head does: the second piece alone goes to the scan
// that took the first, and the scan stops once the head is complete.
int scanInPieces(const std::string& bytes, size_t split) {
    head_scan scan{};
    int result = head_scan_update(&scan, bytes.data(), static_cast<int>(split));
    if (result > 0) return result;
    return head_scan_update(&scan, bytes.data(), static_cast<int>(bytes.size()));
}

// The rule read plainly, over the whole buffer at once, as the engine once rescanned it after every read:
// the first line feed followed by a line feed (or by a carriage return and a line feed) inside the buffer
// ends the head; else a control byte before the last byte makes it -1.
int plainHeadLength(const std::string& bytes, size_t len) {
    int result = 0;
    for (size_t p = 0; result <= 0 && p + 1 < len; ++p) {
        const unsigned char c = static_cast<unsigned char>(bytes[p]);
        if (c < 0x80 && (c < 0x20 || c == 0x7f) && c != '\r' && c != '\n') {
            result = -1;
        } else if (c == '\n' && bytes[p + 1] == '\n') {
            result = static_cast<int>(p + 2);
        } else if (c == '\n' && p + 2 < len && bytes[p + 1] == '\r' && bytes[p + 2] == '\n') {
            result = static_cast<int>(p + 3);
        }
    }
    return result;
}

TEST(RequestHeadLength, TableRowsWhole) {
    for (const HeadRow& row : headRows) {
        EXPECT_EQ(request_head_length(row.bytes.data(), static_cast<int>(row.bytes.size())), row.expected)
            << "[" << row.bytes << "]";
    }
}

TEST(RequestHeadLength, TableRowsSplitAtEveryOffsetGiveTheSameHead) {
    for (const HeadRow& row : headRows) {
        for (size_t split = 0; split <= row.bytes.size(); ++split) {
            EXPECT_EQ(scanInPieces(row.bytes, split), row.expected)
                << "[" << row.bytes << "] split at " << split;
        }
    }
}

// Byte by byte, as the slowest network delivers it: after every byte the scan says what a plain reading
// of everything so far says, it takes each byte of the head once and none after the head's end.
TEST(HeadScan, FedByteByByteItGivesAtEveryPrefixWhatAPlainReadingGives) {
    std::vector<std::string> streams;
    for (const HeadRow& row : headRows) streams.push_back(row.bytes);
    for (const std::string& extra : {
             std::string("GET / HTTP/1.1\r\n\r\nGET /next HTTP/1.1\r\n\r\n"),  // pipelined
             std::string("GET / HTTP/1.1\n\r\r\n\n"),  // a second carriage return ends no line
             std::string("\n\n"),
             std::string("\r\n\r\n"),
             std::string("GET / HTTP/1.1\r\nX: \x01"),  // a control byte as the last byte so far
             std::string("GET / HTTP/1.1\r\nX: \x7f\r\n"),
             std::string("GET /\tHTTP/1.1\n\r\n"),
         })
        streams.push_back(extra);
    for (const std::string& bytes : streams) {
        head_scan scan{};
        for (size_t len = 1; len <= bytes.size(); ++len) {
            const bool whole = head_scan_verdict(&scan) > 0;
            ASSERT_EQ(head_scan_take(&scan, &bytes[len - 1], 1), whole ? 0 : 1)
                << "[" << bytes << "] " << len;
            ASSERT_EQ(head_scan_verdict(&scan), plainHeadLength(bytes, len)) << "[" << bytes << "] " << len;
            ASSERT_EQ(request_head_length(bytes.data(), static_cast<int>(len)), plainHeadLength(bytes, len));
        }
        if (head_scan_verdict(&scan) > 0) {
            EXPECT_EQ(scan.taken, head_scan_verdict(&scan)) << bytes;
        }
    }
}

// Bytes that end a head and begin the next request: the scan takes the head's bytes only and says so,
// and once reset takes the next head from where the first ended.
TEST(HeadScan, ReportsTheBytesItTookAndStartsAgainAfterAReset) {
    const std::string bytes = "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\n\nrest";
    head_scan scan{};
    EXPECT_EQ(head_scan_take(&scan, bytes.data(), 5), 5);
    EXPECT_EQ(head_scan_verdict(&scan), 0);
    EXPECT_EQ(head_scan_take(&scan, bytes.data() + 5, static_cast<int>(bytes.size()) - 5), 19 - 5);
    EXPECT_EQ(head_scan_verdict(&scan), 19);
    EXPECT_EQ(head_scan_take(&scan, bytes.data() + 19, 3), 0);
    head_scan_reset(&scan);
    EXPECT_EQ(head_scan_update(&scan, bytes.data() + 19, static_cast<int>(bytes.size()) - 19), 17);
    EXPECT_EQ(scan.taken, 17);
}

// A whole head in a buffer of its own, parsed as the worker parses it.
struct Parsed {
    std::string buffer;
    request_details request{};
    int verdict = -1;
};

std::unique_ptr<Parsed> parseHead(const std::string& bytes) {
    auto parsed = std::make_unique<Parsed>();
    parsed->buffer = bytes;
    parsed->verdict =
        parse_request_head(parsed->buffer.data(), static_cast<int>(bytes.size()), &parsed->request);
    return parsed;
}

TEST(ParseRequestHead, SplitsRequestLineAndHeaders) {
    const auto parsed = parseHead(
        "  GET   /a/b?x=1   HTTP/1.1\r\nHost:  example\r\nX-Empty:\r\nA: b: c\r\nT:\ta\tb \t\r\n\r\n");
    const request_details& request = parsed->request;
    ASSERT_EQ(parsed->verdict, 0);
    EXPECT_STREQ(request.request_method, "GET");
    EXPECT_STREQ(request.uri, "/a/b?x=1");
    EXPECT_STREQ(request.http_version, "1.1");
    ASSERT_EQ(request.num_headers, 4);
    EXPECT_STREQ(request.http_headers[0].name, "Host");
    EXPECT_STREQ(request.http_headers[0].value, "example");
    EXPECT_STREQ(request.http_headers[1].name, "X-Empty");
    EXPECT_STREQ(request.http_headers[1].value, "");
    EXPECT_STREQ(request.http_headers[2].value, "b: c");
    // The blanks around a value are not part of it; those inside are.
    EXPECT_STREQ(request.http_headers[3].value, "a\tb");
    EXPECT_STREQ(find_request_header(&request, "host"), "example");
    EXPECT_EQ(find_request_header(&request, "Missing"), nullptr);
    EXPECT_EQ(request.content_length, -1);
}

TEST(ParseRequestHead, RefusesUnknownMethodsAndVersions) {
    const char* const bad[] = {
        "get / HTTP/1.1\r\n\r\n",    // methods are case-sensitive
        "PATCH / HTTP/1.1\r\n\r\n",  // not a method the engine knows
        "GET / HTTQ/1.1\r\n\r\n",   "GET /\r\n\r\n", "\r\n\r\n", "",
    };
    for (const char* text : bad) EXPECT_EQ(parseHead(text)->verdict, -1) << text;
    for (const char* method : {"GET", "POST", "HEAD", "CONNECT", "PUT", "DELETE"})
        EXPECT_EQ(parseHead(std::string(method) + " / HTTP/1.0\r\n\r\n")->verdict, 0) << method;
}

std::string headers(int count) {
    std::string lines;
    for (int i = 0; i < count; ++i) lines += "H" + std::to_string(i) + ": v" + std::to_string(i) + "\r\n";
    return lines;
}

TEST(ParseRequestHead, SixtyFourHeadersAreReadAndOneMoreRefusesTheHead) {
    const auto parsed = parseHead("GET / HTTP/1.1\r\n" + headers(64) + "\r\n");
    ASSERT_EQ(parsed->verdict, 0);
    EXPECT_EQ(parsed->request.num_headers, MAX_REQUEST_HEADERS);
    EXPECT_STREQ(find_request_header(&parsed->request, "H63"), "v63");
    // A 65th is not left unread: a reader after this one would find a header this one never saw.
    EXPECT_EQ(parseHead("GET / HTTP/1.1\r\n" + headers(65) + "\r\n")->verdict, -1);
    EXPECT_EQ(parseHead("GET / HTTP/1.1\r\n" + headers(1000) + "\r\n")->verdict, -1);
}

// Heads as they come off the network: scanned in two pieces at every offset (as the rows above), then
// parsed. Each is refused (-1, the engine's 400) or read with its declared body length.
struct ParseRow {
    std::string bytes;
    int verdict;
    int64_t contentLength;  // when read
};

std::string withLines(const std::string& lines) {
    return "POST /f HTTP/1.1\r\nHost: a\r\n" + lines + "\r\n";
}
std::string withLength(const std::string& value) {
    return withLines("Content-Length: " + value + "\r\n");
}

const std::vector<ParseRow> parseRows = {
    {"GET / HTTP/1.1\r\n\r\n", 0, -1},
    {"GET / HTTP/1.1\n\n", 0, -1},
    {"GET / HTTP/1.1\nHost: a\n\r\n", 0, -1},
    {withLength("0"), 0, 0},
    {withLength("20"), 0, 20},
    {withLength("007"), 0, 7},
    {withLength("2147483648"), 0, 2147483648LL},  // past 32 bits: a length, for the bounds to judge
    {withLength("9223372036854775807"), 0, INT64_MAX},
    {withLines("Content-Length:20 \t\r\n"), 0, 20},  // blanks around the digits
    {withLines("Content-Length:\t 20\r\n"), 0, 20},
    {withLines("content-LENGTH: 5\r\n"), 0, 5},
    // Anything but digits.
    {withLength("+100"), -1, -1},
    {withLength("-0"), -1, -1},
    {withLength("+0"), -1, -1},
    {withLength("-5"), -1, -1},
    {withLength("1e3"), -1, -1},
    {withLength("0x10"), -1, -1},
    {withLength(""), -1, -1},
    {withLength("abc"), -1, -1},
    {withLength("12abc"), -1, -1},
    {withLength("5 5"), -1, -1},
    {withLength("5, 5"), -1, -1},
    {withLength("5,5"), -1, -1},
    {withLength("9223372036854775808"), -1, -1},  // one past 64 bits
    {withLength("99999999999999999999"), -1, -1},
    // Said twice: refused whether or not the two agree (as the list form is).
    {withLines("Content-Length: 5\r\nContent-Length: 6\r\n"), -1, -1},
    {withLines("Content-Length: 5\r\ncontent-length: 5\r\n"), -1, -1},
    // Lines a head is not made of.
    {withLines("X-A: a\r\n b\r\n"), -1, -1},  // folded onto the line before
    {withLines("X-A: a\r\n\tb\r\n"), -1, -1},
    {withLines(" X-A: a\r\n"), -1, -1},
    {withLines("X-A : a\r\n"), -1, -1},  // a blank before the colon
    {withLines("X A: a\r\n"), -1, -1},
    {withLines("X-A a\r\n"), -1, -1},  // no colon
    {withLines(": a\r\n"), -1, -1},    // no name
    {withLines("X(A): a\r\n"), -1, -1},
    {withLines("X-\xc3\xa9: a\r\n"), -1, -1},
    // Bytes a head does not hold.
    {withLines(std::string("X-A: a\0b\r\n", 10)), -1, -1},
    {std::string("GET /\0 HTTP/1.1\r\n\r\n", 19), -1, -1},
    {withLines("X-A: a\rX-B: b\r\n"), -1, -1},  // a carriage return that ends no line
    {withLines("X-A: a\r\r\n"), -1, -1},
    {"GET / HTTP/1.1\r\r\n\r\n", -1, -1},
    {withLines("X-A: a\x01"
               "b\r\n"),
     -1, -1},
    {withLines("X-A: a\x7f\r\n"), -1, -1},
    {"GET /\x01 HTTP/1.1\r\n\r\n", -1, -1},
    // What a value may hold.
    {withLines("X-A: a\tb\r\n"), 0, -1},
    {withLines("X-A: \xc3\xa9\r\n"), 0, -1},
    {withLines("X-A: a:b\r\n"), 0, -1},
    {withLines("!#$%&'*+-.^_`|~09az: v\r\n"), 0, -1},
    {withLines(headers(62)), 0, -1},  // with Host, 63 headers
    {withLines(headers(63)), 0, -1},
    {withLines(headers(64)), -1, -1},
};

TEST(ParseRequestHead, TableRowsSplitAtEveryOffsetGiveTheSameVerdict) {
    for (const ParseRow& row : parseRows) {
        const std::string shown = "[" + row.bytes + "]";
        for (size_t split = 0; split <= row.bytes.size(); ++split) {
            const int length = scanInPieces(row.bytes, split);
            ASSERT_EQ(length, static_cast<int>(row.bytes.size())) << shown << " split at " << split;
            const auto parsed = parseHead(row.bytes.substr(0, static_cast<size_t>(length)));
            ASSERT_EQ(parsed->verdict, row.verdict) << shown << " split at " << split;
            if (row.verdict != 0) continue;
            ASSERT_EQ(parsed->request.content_length, row.contentLength) << shown;
            for (int i = 0; i < parsed->request.num_headers; ++i)
                ASSERT_EQ(find_request_header(&parsed->request, parsed->request.http_headers[i].name),
                          parsed->request.http_headers[i].value)
                    << shown;
        }
    }
}

// However a head is refused, its text ends with it: the bytes after it (the next request, or a body) are
// not taken into what a refusal echoes.
TEST(ParseRequestHead, ARefusedHeadEndsWithItsOwnBytes) {
    for (const ParseRow& row : parseRows) {
        if (row.verdict == 0) continue;
        std::string buffer = row.bytes + "GET /next HTTP/1.1\r\n\r\n";
        request_details request{};
        ASSERT_EQ(parse_request_head(buffer.data(), static_cast<int>(row.bytes.size()), &request), -1);
        EXPECT_EQ(std::string(buffer.c_str()).find("/next"), std::string::npos) << row.bytes;
        EXPECT_EQ(request.content_length, -1) << row.bytes;
    }
}

TEST(UrlDecode, DecodesEscapesAndOptionallyPlus) {
    struct Row {
        std::string in;
        bool form;
        std::string out;
    } rows[] = {
        {"a%20b", false, "a b"}, {"a+b", false, "a+b"}, {"a+b", true, "a b"},  {"%2e%2E", false, ".."},
        {"100%", false, "100%"}, {"%4", false, "%4"},   {"%zz", false, "%zz"}, {"%c3%a9", false, "\xc3\xa9"},
    };
    for (const Row& row : rows) {
        char out[64];
        const int n = url_decode(row.in.data(), row.in.size(), out, sizeof(out), row.form);
        EXPECT_EQ(std::string(out, n < 0 ? 0 : static_cast<size_t>(n)), row.out) << row.in;
    }
    char small[3];
    EXPECT_EQ(url_decode("abcd", 4, small, sizeof(small), false), -1);
}

TEST(NormalizeUri, DropsDotDotAfterSeparatorsAndCollapsesSlashes) {
    struct Row {
        std::string in;
        std::string out;
    } rows[] = {
        {"/a/../b", "/a//b"},    {"/../etc/passwd", "//etc/passwd"},
        {"//a///b", "/a/b"},     {"/..\\..\\x", "/\\\\x"},
        {"/a/....//b", "/a//b"}, {"/.../x", "/./x"},
        {"/a..b/c", "/a..b/c"},  {"/", "/"},
        {"/\\/..", "/"},
    };
    for (const Row& row : rows) {
        std::string copy = row.in;
        normalize_uri(copy.data());
        EXPECT_EQ(std::string(copy.c_str()), row.out) << row.in;
        EXPECT_EQ(std::string(copy.c_str()).find("/.."), std::string::npos) << row.in;
        EXPECT_EQ(std::string(copy.c_str()).find("\\.."), std::string::npos) << row.in;
    }
}

TEST(QueryGetValue, FindsDecodesAndRefuses) {
    const std::string data = "a=1&Name=J%20o+e&empty=&x=long-value";
    char out[8];
    EXPECT_EQ(query_get_value(data.data(), data.size(), "a", out, sizeof(out)), 1);
    EXPECT_STREQ(out, "1");
    EXPECT_EQ(query_get_value(data.data(), data.size(), "name", out, sizeof(out)), 5);
    EXPECT_STREQ(out, "J o e");
    EXPECT_EQ(query_get_value(data.data(), data.size(), "empty", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "");
    // "long-value" does not fit in 8 bytes.
    EXPECT_EQ(query_get_value(data.data(), data.size(), "x", out, sizeof(out)), -1);
    strcpy(out, "junk");
    EXPECT_EQ(query_get_value(data.data(), data.size(), "missing", out, sizeof(out)), -1);
    EXPECT_STREQ(out, "");
    // Only at the start or after "&": "ame" is part of "Name".
    EXPECT_EQ(query_get_value(data.data(), data.size(), "ame", out, sizeof(out)), -1);
    // The data length bounds the search: "a=1" cut to "a=" gives an empty value, cut to "a" none.
    EXPECT_EQ(query_get_value(data.data(), 2, "a", out, sizeof(out)), 0);
    EXPECT_EQ(query_get_value(data.data(), 1, "a", out, sizeof(out)), -1);
}

TEST(KeepAliveWanted, ConnectionHeaderExactElseVersion) {
    struct Row {
        const char* version;
        const char* connection;
        bool expected;
    } rows[] = {
        {"1.1", nullptr, true},       {"1.0", nullptr, false}, {"1.0", "keep-alive", true},
        {"1.1", "Keep-Alive", false}, {"1.1", "close", false},
    };
    for (const Row& row : rows) {
        request_details request{};
        request.http_version = const_cast<char*>(row.version);
        if (row.connection != nullptr) {
            request.http_headers[0] = {const_cast<char*>("Connection"), const_cast<char*>(row.connection)};
            request.num_headers = 1;
        }
        EXPECT_EQ(keep_alive_wanted(&request), row.expected)
            << row.version << " " << (row.connection ? row.connection : "-");
    }
}

}  // namespace

namespace {

// Splits at "/" (after "\" became "/") and reports whether any component is "..".
bool hasParentComponent(const std::string& path) {
    std::string unified = path;
    for (char& c : unified) {
        if (c == '\\') c = '/';
    }
    size_t start = 0;
    while (start <= unified.size()) {
        const size_t end = std::min(unified.find('/', start), unified.size());
        if (unified.compare(start, end - start, "..") == 0 && end - start == 2) return true;
        start = end + 1;
    }
    return false;
}

TEST(NormalizeUri, NoDecodedUriKeepsAParentComponent) {
    // Bounded pseudo-random URIs over the characters traversal attempts are made of.
    const char alphabet[] = "/\\.a%2eEf5c";
    uint32_t state = 12345;
    for (int round = 0; round < 20000; ++round) {
        std::string uri = "/";
        state = state * 1103515245u + 12345u;
        const int len = static_cast<int>((state >> 16) % 24);
        for (int i = 0; i < len; ++i) {
            state = state * 1103515245u + 12345u;
            uri += alphabet[(state >> 16) % (sizeof(alphabet) - 1)];
        }
        char decoded[64];
        const int n = url_decode(uri.data(), uri.size(), decoded, sizeof(decoded), false);
        ASSERT_GE(n, 0);
        normalize_uri(decoded);
        EXPECT_FALSE(hasParentComponent(decoded)) << uri << " -> " << decoded;
    }
}

}  // namespace
