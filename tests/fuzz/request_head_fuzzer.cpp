// Request heads as the worker reads them: the head scanner on every byte string, the result it gives
// when the data grows one read at a time, and the one in-place reading of a head with the header lookups
// the engine makes next. Every string the parser hands out must lie inside the head it was given, and a
// head it reads must keep the rules it refuses others for (no NUL, no bare CR, token names, one plain
// length).
#include <strings.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "FuzzCheck.h"
#include "engine/request_parse.h"

namespace {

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
