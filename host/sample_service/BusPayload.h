// The sample update service's payload on the agent's bus: an XML document text, given to receivers
// through the host's ISerializable::serialize. The plug-in of this build still reads a reply or an
// event by casting the payload to its own class named XMLPayload (a cast that matches classes by
// name), so this class carries that name and the same one text member; once the plug-in reads through
// serialize, the class may take a name of its own. Immutable once built; any thread may read it.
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
    std::optional<std::string> serialize() const override;
    std::string getXML() const;

  private:
    const std::string xml;
};

namespace sample_service {

// The XML text a received message carries: through serialize, or, for a payload of the plug-in that
// does not give its text that way, through its class; none for a missing payload or another kind.
std::optional<std::string> payloadXml(const std::shared_ptr<LocalMessage>& message);

}  // namespace sample_service
