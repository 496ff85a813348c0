// Version 4 identifiers: 122 random bits from a per-thread generator seeded by the system's entropy
// source, written as 36 lowercase hexadecimal characters with dashes (8-4-4-4-12).
#include "UUId.h"

#include <cstdint>
#include <random>

namespace {

std::mt19937_64& generator() {
    thread_local std::mt19937_64 engine = [] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }();
    return engine;
}

std::string randomVersion4Text() {
    uint64_t high = generator()();
    uint64_t low = generator()();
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
