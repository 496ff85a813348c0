// The update services' bus payload and the reader of received payloads. No state beyond the
// immutable text.
#include "BusPayload.h"

XMLPayload::XMLPayload(std::string xml) : xml(std::move(xml)) {}

XMLPayload::~XMLPayload() = default;

std::string XMLPayload::getTypeName() const {
    return "XMLPayload";
}

std::string XMLPayload::getXML() const {
    return xml;
}

namespace update_service {

std::optional<std::string> payloadXml(const std::shared_ptr<LocalMessage>& message) {
    if (!message || !message->getPayload()) return std::nullopt;
    if (const auto* payload = dynamic_cast<const XMLPayload*>(message->getPayload().get()))
        return payload->getXML();
    return std::nullopt;
}

}  // namespace update_service
