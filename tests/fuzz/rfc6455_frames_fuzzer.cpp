// The RFC 6455 reader on any client bytes, fed whole and again one byte at a time: both must give the
// same messages, control frames and errors in the same order (a frame's bytes may arrive in any
// pieces), no message may exceed the limit, and after an error nothing more is read; a text frame of
// the input read back is the message when the input is UTF-8 and a 1007 failure when it is not.
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "FuzzCheck.h"
#include "websocket/FrameCodec.h"

namespace {

using Outcome = std::tuple<int, bool, std::string, uint16_t>;
constexpr uint64_t kLimit = 4096;

void record(const Rfc6455FrameReader& reader, std::vector<Outcome>* outcomes) {
    if (reader.event() == Rfc6455FrameReader::Event::None && !reader.frameEnded()) return;
    FUZZ_CHECK(reader.message().size() <= kLimit);
    outcomes->emplace_back(static_cast<int>(reader.event()), reader.frameEnded(), reader.message(),
                           reader.closeCode());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* bytes = reinterpret_cast<const char*>(data);

    std::vector<Outcome> whole;
    Rfc6455FrameReader wholeReader(kLimit);
    bool failed = false;
    for (size_t at = 0; at < size;) {
        const size_t used = wholeReader.feed(bytes + at, size - at);
        FUZZ_CHECK(used <= size - at);
        record(wholeReader, &whole);
        if (wholeReader.event() == Rfc6455FrameReader::Event::Error) failed = true;
        if (used == 0) {
            FUZZ_CHECK(failed);
            break;
        }
        at += used;
    }
    if (failed) FUZZ_CHECK(wholeReader.feed(bytes, size) == 0);

    std::vector<Outcome> split;
    Rfc6455FrameReader splitReader(kLimit);
    for (size_t at = 0; at < size; ++at) {
        const size_t used = splitReader.feed(bytes + at, 1);
        record(splitReader, &split);
        if (used == 0) break;
    }
    FUZZ_CHECK(whole == split);

    // Server frames of the payload read back through a reader once masked as a client would send them.
    const std::string payload(bytes, size < kLimit ? size : kLimit);
    std::string frame = encodeRfc6455Frame(OpText, payload);
    const size_t headerLength = frame.size() - payload.size();
    frame[1] = static_cast<char>(frame[1] | 0x80);
    const char mask[4] = {'\x37', '\xfa', '\x21', '\x3d'};
    std::string masked = frame.substr(0, headerLength) + std::string(mask, 4);
    for (size_t i = 0; i < payload.size(); ++i) masked += static_cast<char>(payload[i] ^ mask[i % 4]);
    Rfc6455FrameReader echo(kLimit);
    // A text message must be UTF-8: any other payload fails the connection with 1007.
    if (isValidUtf8(payload)) {
        FUZZ_CHECK(echo.feed(masked) == masked.size());
        FUZZ_CHECK(echo.event() == Rfc6455FrameReader::Event::Text);
        FUZZ_CHECK(echo.message() == payload);
    } else {
        echo.feed(masked);
        FUZZ_CHECK(echo.event() == Rfc6455FrameReader::Event::Error);
        FUZZ_CHECK(echo.closeCode() == 1007);
    }
    return 0;
}
