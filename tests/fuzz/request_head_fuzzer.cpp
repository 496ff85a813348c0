// Request heads as the worker reads them: the head scanner on every byte string, the result it gives
// when the data grows one read at a time, and the in-place parser with the header lookups the engine
// makes next. Every string the parser hands out must lie inside the head it was given.
#include <cstdint>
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

    std::vector<char> headBytes(buffer.begin(), buffer.begin() + head);
    headBytes[head - 1] = '\0';
    request_details request{};
    if (parse_request_head(headBytes.data(), &request) != 0) return 0;
    const char* begin = headBytes.data();
    FUZZ_CHECK(insideHead(request.request_method, begin, head));
    FUZZ_CHECK(insideHead(request.uri, begin, head));
    FUZZ_CHECK(insideHead(request.http_version, begin, head));
    FUZZ_CHECK(strncmp(request.http_version - 5, "HTTP/", 5) == 0);
    FUZZ_CHECK(request.num_headers >= 0 && request.num_headers <= MAX_REQUEST_HEADERS);
    for (int i = 0; i < request.num_headers; ++i) {
        FUZZ_CHECK(insideHead(request.http_headers[i].name, begin, head));
        FUZZ_CHECK(insideHead(request.http_headers[i].value, begin, head));
        FUZZ_CHECK(request.http_headers[i].name[0] != '\0');
        FUZZ_CHECK(find_request_header(&request, request.http_headers[i].name) != nullptr);
    }

    const char* contentLength = find_request_header(&request, "Content-Length");
    const int64_t parsed = parse_content_length(contentLength);
    FUZZ_CHECK(parsed >= -1);
    if (parsed >= 0)
        FUZZ_CHECK(contentLength != nullptr && contentLength[0] >= '0' && contentLength[0] <= '9');
    keep_alive_wanted(&request);
    return 0;
}
