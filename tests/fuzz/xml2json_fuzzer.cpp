// Xml2Json on any text: it never throws, and its result is empty or one JSON object that a browser's
// JSON.parse takes (an array that holds a differently named sibling as "key":value, a form the converter
// writes by design, aside). Where the one-pass converter for plain documents is built in, every document
// it accepts must give exactly the text of the step-by-step passes, the reference for what clients read.
#include <cstdint>
#include <stdexcept>
#include <string>

#include "FuzzCheck.h"
#include "json/Xml2Json.h"
#include "tests/support/JsonText.h"
#if __has_include("json/Xml2JsonFast.h")
#include "json/Xml2JsonFast.h"
#define XML2JSON_FUZZ_HAS_FAST 1
#endif

namespace {

// The passes in the order convert runs them, without the one-pass shortcut.
bool referenceJson(const std::string& xml, std::string* json) {
    try {
        *json = Xml2Json::entriesToJson(
            Xml2Json::toEntries(Xml2Json::escapeForJson(Xml2Json::normalizeMarkup(xml))));
        return true;
    } catch (const std::runtime_error&) {
        // The regular-expression engine gave up on a pathological text; convert answers "" for it.
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 8192) return 0;
    const std::string xml(reinterpret_cast<const char*>(data), size);
    Xml2Json converter;
    const std::string json = converter.convert(xml);
    FUZZ_CHECK(json.empty() || (json.front() == '{' && json.back() == '}'));
    std::string reason;
    if (!json.empty() && !testsupport::isJsonText(json, &reason, testsupport::KeyedArrayMembers::Allowed)) {
        fprintf(stderr, "not JSON (%s): %s\n", reason.c_str(), json.c_str());
        FUZZ_CHECK(!"the converter's output is JSON");
    }
#ifdef XML2JSON_FUZZ_HAS_FAST
    if (const auto fast = convertPlainElements(xml)) {
        std::string reference;
        if (referenceJson(xml, &reference)) {
            if (*fast != reference) {
                fprintf(stderr, "one-pass: %s\nreference: %s\n", fast->c_str(), reference.c_str());
            }
            FUZZ_CHECK(*fast == reference);
        }
    }
#else
    std::string reference;
    if (referenceJson(xml, &reference)) FUZZ_CHECK(reference == json);
#endif
    return 0;
}
