// XMLPayload and the checked readers of received payloads. No state beyond the immutable text.
#include "service_proxy/XMLPayload.h"

// Wraps an XML text as a bus payload and gets it back out of a received payload or message, with
// an empty result where there is none to read.
XMLPayload::XMLPayload(const std::string& xml) : xml(xml) {}

XMLPayload::~XMLPayload() = default;

std::string XMLPayload::getTypeName() const {
    return "XMLPayload";
}

std::string XMLPayload::getXML() const {
    return xml;
}

std::optional<std::string> xmlFromPayload(const std::shared_ptr<ISerializable>& payload) {
    // dynamic_cast of a null pointer gives null, so a missing payload and one of another type
    // leave by the same return.
    const auto* xmlPayload = dynamic_cast<const XMLPayload*>(payload.get());
    if (xmlPayload == nullptr) {
        return std::nullopt;
    }
    return xmlPayload->getXML();
}

std::optional<std::string> xmlFromMessage(const std::shared_ptr<LocalMessage>& message) {
    if (!message) {
        return std::nullopt;
    }
    return xmlFromPayload(message->getPayload());
}
