// Request heads as the worker reads them: the head scan on every byte string, the same verdict whether
// the bytes come whole, byte by byte or in pieces the input chooses (each piece fed alone to the scan
// that took the ones before, as the engine feeds each read), and the one in-place reading of a head with
// the header lookups the engine makes next. Every string the parser hands out must lie inside the head it was
// given, and a head it reads must keep the rules it refuses others for (no NUL, no bare CR, token names, one
// plain length).
#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "FuzzCheck.h"
#include "engine/request_parse.h"

namespace {

// The rule read plainly over the whole buffer at once: the first line feed followed by a line feed, or by
// a carriage return and a line feed, ends the head; else a control byte before the last byte gives -1.
int plainHeadLength(const char* buf, int len) {
    int result = 0;
    for (int p = 0; result <= 0 && p < len - 1; ++p) {
        const unsigned char c = static_cast<unsigned char>(buf[p]);
        if (c < 0x80 && (c < 0x20 || c == 0x7f) && c != '\r' && c != '\n') {
            result = -1;
        } else if (c == '\n' && buf[p + 1] == '\n') {
            result = p + 2;
        } else if (c == '\n' && p + 2 < len && buf[p + 1] == '\r' && buf[p + 2] == '\n') {
            result = p + 3;
        }
    }
    return result;
}

// Feeds buf[0..len) byte by byte, then in pieces sized by the bytes themselves, and checks that each
// way gives the verdict of the whole, takes each byte of the head once and nothing after its end, and
// at a few points on the way gives what a fresh scan of the bytes so far gives.
void checkIncrementalFeeding(const char* buf, int len, int whole) {
    head_scan bytewise{};
    for (int i = 0; i < len; ++i) {
        const bool complete = head_scan_verdict(&bytewise) > 0;
        FUZZ_CHECK(head_scan_take(&bytewise, buf + i, 1) == (complete ? 0 : 1));
    }
    FUZZ_CHECK(head_scan_verdict(&bytewise) == whole);
    FUZZ_CHECK(bytewise.taken == (whole > 0 ? whole : len));

    head_scan pieces{};
    const int checkpoint = len / 16 + 1;
    for (int at = 0, next_check = checkpoint; at < len;) {
        const int piece = std::min(len - at, static_cast<unsigned char>(buf[at]) % 9 + 1);
        const int took = head_scan_take(&pieces, buf + at, piece);
        FUZZ_CHECK(took >= 0 && took <= piece);
        FUZZ_CHECK(took == piece || head_scan_verdict(&pieces) > 0);
        at += piece;
        if (at >= next_check) {
            FUZZ_CHECK(head_scan_verdict(&pieces) == request_head_length(buf, at));
            next_check = at + checkpoint;
        }
    }
    FUZZ_CHECK(head_scan_verdict(&pieces) == whole);
}

bool insideHead(const char* text, const char* head, int headLength) {
    if (text == nullptr) return false;
    if (text < head || text >= head + headLength) return false;
    return memchr(text, '\0', static_cast<size_t>(head + headLength - text)) != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 16384) return 0;
    // Exactly the bytes, nothing after them, so that a read past the data is caught.
    std::vector<char> buffer(data, data + size);
    const int length = static_cast<int>(size);
    const int head = request_head_length(buffer.data(), length);
    FUZZ_CHECK(head == -1 || head == 0 || (head >= 2 && head <= length));
    FUZZ_CHECK(head == plainHeadLength(buffer.data(), length));
    checkIncrementalFeeding(buffer.data(), length, head);
    if (head <= 0) return 0;
    // The reader scans again after every receive: the first read that completes the head must already
    // give its final length, and one byte less must not give a head.
    FUZZ_CHECK(request_head_length(buffer.data(), head) == head);
    FUZZ_CHECK(request_head_length(buffer.data(), head - 1) <= 0);
    FUZZ_CHECK(buffer[head - 1] == '\n');

    // The bytes after the head stay in the buffer, as they do in the worker's: nothing the parser hands
    // out may reach into them.
    std::vector<char> parsedBytes(buffer);
    request_details request{};
    const int verdict = parse_request_head(parsedBytes.data(), head, &request);
    FUZZ_CHECK(verdict == 0 || verdict == -1);
    FUZZ_CHECK(parsedBytes[head - 1] == '\0');
    if (verdict != 0) {
        FUZZ_CHECK(request.content_length == -1);
        return 0;
    }
    const char* begin = parsedBytes.data();
    FUZZ_CHECK(insideHead(request.request_method, begin, head));
    FUZZ_CHECK(insideHead(request.uri, begin, head));
    FUZZ_CHECK(insideHead(request.http_version, begin, head));
    FUZZ_CHECK(strncmp(request.http_version - 5, "HTTP/", 5) == 0);
    FUZZ_CHECK(request.num_headers >= 0 && request.num_headers <= MAX_REQUEST_HEADERS);
    // A head that was read holds no NUL and no carriage return but those before its line feeds.
    FUZZ_CHECK(memchr(buffer.data(), '\0', static_cast<size_t>(head)) == nullptr);
    for (int i = 0; i < head; ++i) FUZZ_CHECK(buffer[i] != '\r' || buffer[i + 1] == '\n');
    int lengths = 0;
    for (int i = 0; i < request.num_headers; ++i) {
        const char* name = request.http_headers[i].name;
        const char* value = request.http_headers[i].value;
        FUZZ_CHECK(insideHead(name, begin, head));
        FUZZ_CHECK(insideHead(value, begin, head));
        FUZZ_CHECK(name[0] != '\0');
        // Names are tokens; values are cut at neither end by a blank and hold no line break.
        FUZZ_CHECK(strpbrk(name, " \t:\r\n") == nullptr);
        FUZZ_CHECK(strpbrk(value, "\r\n") == nullptr);
        const size_t valueLength = strlen(value);
        FUZZ_CHECK(valueLength == 0 || (value[0] != ' ' && value[0] != '\t' &&
                                        value[valueLength - 1] != ' ' && value[valueLength - 1] != '\t'));
        FUZZ_CHECK(find_request_header(&request, name) != nullptr);
        if (strcasecmp(name, "Content-Length") == 0) {
            ++lengths;
            FUZZ_CHECK(valueLength > 0 && strspn(value, "0123456789") == valueLength);
            FUZZ_CHECK(request.content_length == strtoll(value, nullptr, 10));
        }
    }
    // One declared length or none.
    FUZZ_CHECK(lengths <= 1);
    FUZZ_CHECK(lengths == 1 ? request.content_length >= 0 : request.content_length == -1);
    keep_alive_wanted(&request);
    return 0;
}
