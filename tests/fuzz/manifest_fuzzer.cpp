// The UI manifest reader on any text: parse never throws (a bad manifest is logged), and what it read
// survives toXml and a second parse unchanged whenever its texts are ones XML keeps as written
// (printable, no surrounding white space). The agent's log goes to a private temporary folder.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "FuzzCheck.h"
#include "Logger.h"
#include "service_proxy/UbrixUIDescriptor.h"

namespace {

std::string logFolder;

void removeLogFolder() {
    std::error_code ignored;
    if (!logFolder.empty()) std::filesystem::remove_all(logFolder, ignored);
}

bool keptAsWritten(const std::string& text) {
    if (text.empty()) return true;
    if (text.front() == ' ' || text.back() == ' ') return false;
    for (char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) return false;
    }
    return true;
}

bool roundTripApplies(const UbrixUIDescriptor& descriptor) {
    if (!keptAsWritten(descriptor.getUIType()) || !keptAsWritten(descriptor.getVersion())) return false;
    for (const LocaleEntry& entry : descriptor.getSupportedLocaleCodes()) {
        if (!keptAsWritten(entry.language) || !keptAsWritten(entry.country) ||
            !keptAsWritten(entry.isoCode) || !keptAsWritten(entry.resourceFileName))
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char pattern[] = "/tmp/manifest-fuzz-XXXXXX";
    if (mkdtemp(pattern) == nullptr) abort();
    logFolder = pattern;
    atexit(removeLogFolder);
    Logger::setLogDirectory(logFolder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 16384) return 0;
    UbrixUIDescriptor first;
    first.parse(std::string(reinterpret_cast<const char*>(data), size));
    const std::string xml = first.toXml();
    if (!roundTripApplies(first)) return 0;
    FUZZ_CHECK(!xml.empty());
    UbrixUIDescriptor second;
    second.parse(xml);
    FUZZ_CHECK(second.getUIType() == first.getUIType());
    FUZZ_CHECK(second.getVersion() == first.getVersion());
    FUZZ_CHECK(second.getOutputFormat() == first.getOutputFormat());
    FUZZ_CHECK(second.getStoreId() == first.getStoreId());
    FUZZ_CHECK(second.getAffiliateId() == first.getAffiliateId());
    FUZZ_CHECK(second.getSupportedLocaleCodes() == first.getSupportedLocaleCodes());
    return 0;
}
