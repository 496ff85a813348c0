// The update services' payload on the agent's bus: an XML document text. Bus clients read a
// payload by casting it to the class named XMLPayload with one text member, a cast that matches classes
// by name across libraries, so the service writes its own class of that name rather than borrowing the
// plug-in's code, as any separate service on the bus would. Immutable once built; any thread may read it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "ISerializable.h"
#include "LocalMessage.h"

class XMLPayload final : public ISerializable {
  public:
    explicit XMLPayload(std::string xml);
    ~XMLPayload() override;

    std::string getTypeName() const override;
    std::string getXML() const;

  private:
    const std::string xml;
};

namespace update_service {

// The XML text a received message carries; none for a missing payload or one of another class.
std::optional<std::string> payloadXml(const std::shared_ptr<LocalMessage>& message);

}  // namespace update_service
