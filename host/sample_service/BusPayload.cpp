// The sample update service's bus payload and the reader of received payloads. No state beyond the
// immutable text.
#include "BusPayload.h"

XMLPayload::XMLPayload(std::string xml) : xml(std::move(xml)) {}

XMLPayload::~XMLPayload() = default;

std::string XMLPayload::getTypeName() const {
    return "XMLPayload";
}

std::optional<std::string> XMLPayload::serialize() const {
    return xml;
}

std::string XMLPayload::getXML() const {
    return xml;
}

namespace sample_service {

std::optional<std::string> payloadXml(const std::shared_ptr<LocalMessage>& message) {
    if (!message || !message->getPayload()) return std::nullopt;
    const std::shared_ptr<ISerializable>& payload = message->getPayload();
    if (std::optional<std::string> xml = payload->serialize()) return xml;
    if (const auto* sameClass = dynamic_cast<const XMLPayload*>(payload.get())) return sameClass->getXML();
    return std::nullopt;
}

}  // namespace sample_service
