// Xml2Json on any text: it never throws, and its result is empty or one JSON object that a browser's
// JSON.parse takes (an array that holds a differently named sibling as "key":value, a form the converter
// writes by design, aside). The one-pass route, for every document it takes, gives the text of the
// step-by-step passes, which stay the reference for what clients read.
#include <cstdint>
#include <cstdio>
#include <string>

#include "FuzzCheck.h"
#include "json/Xml2Json.h"
#include "json/Xml2JsonFast.h"
#include "tests/support/JsonText.h"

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

    const std::string passes = Xml2Json::convertStepByStep(xml);
    if (const auto fast = convertPlainElements(xml)) {
        if (*fast != passes) fprintf(stderr, "one-pass: %s\npasses: %s\n", fast->c_str(), passes.c_str());
        FUZZ_CHECK(*fast == passes);
    }
    FUZZ_CHECK(json == passes);
    return 0;
}
