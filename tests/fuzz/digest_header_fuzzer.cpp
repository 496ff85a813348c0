// The Digest Authorization parser on any header value (the input, behind "Digest " when its first byte
// is odd, so that most runs reach the field parser): every field it returns lies inside the storage it
// was given; the response check and the nonce store then run on those fields.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "engine/extras/digest_auth.h"

namespace {

bool insideStorage(const char* field, const char* storage, size_t size) {
    if (field == nullptr) return true;
    if (field < storage || field >= storage + size) return false;
    return memchr(field, '\0', static_cast<size_t>(storage + size - field)) != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 2048) return 0;
    std::string value = (data[0] & 1) != 0 ? "Digest " : "";
    value.append(reinterpret_cast<const char*>(data + 1), size - 1);
    value.resize(strlen(value.c_str()));

    // Exactly the storage size, so that a write past it is caught.
    std::vector<char> storage(DIGEST_HEADER_STORAGE);
    digest_header header;
    const bool parsed = parse_digest_header(value.c_str(), storage.data(), storage.size(), &header);
    if (!parsed) {
        FUZZ_CHECK(header.user == nullptr && header.response == nullptr && header.nonce == nullptr);
        return 0;
    }
    for (const char* field :
         {header.user, header.uri, header.cnonce, header.response, header.qop, header.nc, header.nonce}) {
        FUZZ_CHECK(insideStorage(field, storage.data(), storage.size()));
    }

    const char* ha1 = "939e7578ed9e3c518a452acee763bce9";
    const bool matches = digest_response_matches("GET", ha1, header.uri, header.nonce, header.nc,
                                                 header.cnonce, header.qop, header.response);
    if (matches) FUZZ_CHECK(header.response != nullptr && strlen(header.response) == 32);

    static auto store = std::make_unique<digest_nonce_store>();
    const int64_t now = 1000000;
    const uint64_t issued = digest_issue_nonce(store.get(), now);
    if (header.nonce != nullptr && header.nc != nullptr) {
        digest_accept_nonce(store.get(), header.nonce, header.nc, now);
        // The nonce just issued, used once with a count of 1, is accepted; a replay of it is not.
        const std::string fresh = std::to_string(issued);
        FUZZ_CHECK(digest_accept_nonce(store.get(), fresh.c_str(), "00000001", now));
        FUZZ_CHECK(!digest_accept_nonce(store.get(), fresh.c_str(), "00000001", now));
    }
    return 0;
}
