// Version 4 identifiers: 122 random bits from the kernel's generator (getrandom), written as 36
// lowercase hexadecimal characters with dashes (8-4-4-4-12). UI session ids are such identifiers and
// stand for the caller's session, so they must not follow from one another nor repeat in a forked
// process, as a seeded generator's state would; the kernel keeps no state in this process. Any thread.
#include "UUId.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

namespace {

// Fills the buffer from the kernel's generator. It blocks only until the kernel's pool is first
// initialised at boot; a signal or a short read is retried. The only failure left is a kernel without
// the call, and an identifier that is not random must not be handed out.
void fillRandom(void* buffer, size_t length) {
    auto* bytes = static_cast<unsigned char*>(buffer);
    while (length > 0) {
        const ssize_t got = ::getrandom(bytes, length, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        bytes += got;
        length -= static_cast<size_t>(got);
    }
}

std::string randomVersion4Text() {
    uint64_t words[2];
    fillRandom(words, sizeof words);
    uint64_t high = words[0];
    uint64_t low = words[1];
    high = (high & 0xFFFFFFFFFFFF0FFFull) | 0x0000000000004000ull;  // version 4
    low = (low & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;    // variant 10xx
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (int nibble = 0; nibble < 32; ++nibble) {
        if (nibble == 8 || nibble == 12 || nibble == 16 || nibble == 20) text.push_back('-');
        const uint64_t word = nibble < 16 ? high : low;
        const int shift = 60 - 4 * (nibble % 16);
        text.push_back(digits[(word >> shift) & 0xF]);
    }
    return text;
}

}  // namespace

UUId::UUId() : value_(randomVersion4Text()) {}
