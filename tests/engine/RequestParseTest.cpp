// The pure request parsers on bytes: head scanning (every row also fed split at every byte offset, as the
// network may deliver it), head splitting, percent-decoding, URI normalisation, query values, keep-alive
// and Content-Length.
#include <gtest/gtest.h>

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

// Feeds the bytes in two pieces the way read_request_head does: rescan after each piece, stop once the
// head is complete.
int scanInPieces(const std::string& bytes, size_t split) {
    int result = request_head_length(bytes.data(), static_cast<int>(split));
    if (result > 0) return result;
    return request_head_length(bytes.data(), static_cast<int>(bytes.size()));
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

TEST(ParseRequestHead, SplitsRequestLineAndHeaders) {
    char head[] = "  GET   /a/b?x=1   HTTP/1.1\r\nHost:  example\r\nX-Empty:\r\nA: b: c\r\n";
    request_details request{};
    ASSERT_EQ(parse_request_head(head, &request), 0);
    EXPECT_STREQ(request.request_method, "GET");
    EXPECT_STREQ(request.uri, "/a/b?x=1");
    EXPECT_STREQ(request.http_version, "1.1");
    ASSERT_EQ(request.num_headers, 3);
    EXPECT_STREQ(request.http_headers[0].name, "Host");
    EXPECT_STREQ(request.http_headers[0].value, "example");
    EXPECT_STREQ(request.http_headers[1].name, "X-Empty");
    EXPECT_STREQ(request.http_headers[1].value, "");
    EXPECT_STREQ(request.http_headers[2].value, "b: c");
    EXPECT_STREQ(find_request_header(&request, "host"), "example");
    EXPECT_EQ(find_request_header(&request, "Missing"), nullptr);
}

TEST(ParseRequestHead, RefusesUnknownMethodsAndVersions) {
    const char* const bad[] = {
        "get / HTTP/1.1\r\n",    // methods are case-sensitive
        "PATCH / HTTP/1.1\r\n",  // not a method the engine knows
        "GET / HTTQ/1.1\r\n",   "GET /\r\n", "",
    };
    for (const char* text : bad) {
        std::string copy(text);
        request_details request{};
        EXPECT_EQ(parse_request_head(copy.data(), &request), -1) << text;
    }
    for (const char* method : {"GET", "POST", "HEAD", "CONNECT", "PUT", "DELETE"}) {
        std::string copy = std::string(method) + " / HTTP/1.0\r\n";
        request_details request{};
        EXPECT_EQ(parse_request_head(copy.data(), &request), 0) << method;
    }
}

TEST(ParseRequestHead, ReadsAtMost64Headers) {
    std::string head = "GET / HTTP/1.1\r\n";
    for (int i = 0; i < 70; ++i) head += "H" + std::to_string(i) + ": v" + std::to_string(i) + "\r\n";
    request_details request{};
    ASSERT_EQ(parse_request_head(head.data(), &request), 0);
    EXPECT_EQ(request.num_headers, 64);
    EXPECT_STREQ(find_request_header(&request, "H63"), "v63");
    EXPECT_EQ(find_request_header(&request, "H64"), nullptr);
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

TEST(ParseContentLength, OnlyPlainNonNegativeNumbersCount) {
    struct Row {
        const char* text;
        int64_t expected;
    } rows[] = {
        {"0", 0},
        {"20", 20},
        {"20 ", 20},
        {"-5", -1},
        {"abc", -1},
        {"12abc", -1},
        {" 5", -1},
        {"", -1},
        {nullptr, -1},
        {"99999999999999999999", -1},
        {"8589934592", 8589934592LL},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(parse_content_length(row.text), row.expected) << (row.text ? row.text : "null");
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
