// The "UbrixSessionProperties" document, written with a writer made for the one document.
#include "service_proxy/UbrixSessionProperties.h"

#include <memory>
#include <sstream>
#include <stdexcept>

#include "XMLTool.h"
#include "logging/UbrixLogger.h"

namespace {
// The line the agent's logs have always shown for this failure; log readers search for it.
constexpr int32_t SerializeFailureLine = 13;

// Formats through operator<<. A stream without std::boolalpha prints bool as 1 or 0, which gives
// the two flags their form.
template <typename Value>
std::string streamed(const Value& value) {
    std::ostringstream out;
    out << value;
    return out.str();
}
}  // namespace

UbrixSessionProperties::UbrixSessionProperties() = default;

UbrixSessionProperties::~UbrixSessionProperties() = default;

std::string UbrixSessionProperties::toXml() {
    try {
        std::unique_ptr<IXMLTool> writer(bootStrapCreate());
        // A missing writer is thrown so that it ends in the same catch, log record and empty text
        // as a failure while writing.
        if (!writer) {
            throw std::runtime_error("no XML writer");
        }
        // The free texts go through encode because they may hold markup characters such as & or <.
        // The flags and the number come out as digits, with a minus sign at most, and need no
        // escaping.
        const std::string children = writer->element("localeCode", writer->encode(localeCode)) +
                                     writer->element("connected", streamed(connected)) +
                                     writer->element("identified", streamed(identified)) +
                                     writer->element("userEmail", writer->encode(userEmail)) +
                                     writer->element("userName", writer->encode(userName)) +
                                     writer->element("selfUpdateBehavior", streamed(selfUpdateBehavior));
        return writer->element("UbrixSessionProperties", children);
    } catch (...) {
        UbrixLogger(0, UBRIX_SOURCE_FILE, 4, SerializeFailureLine,
                    "Couldn't deserialize session properties. ");
        return "";
    }
}
