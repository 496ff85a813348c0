// XMLPayload: the one payload the plug-in puts on, and expects from, the agent's message bus: an XML
// document text kept byte for byte as received. Immutable once built, so any thread may read it; it is
// always held in shared ownership (std::shared_ptr, atomic count).
// xmlFromPayload / xmlFromMessage read a received payload without trusting its type.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "ISerializable.h"
#include "LocalMessage.h"

class XMLPayload : public ISerializable {
  public:
    explicit XMLPayload(const std::string& xml);
    ~XMLPayload() override;

    std::string getTypeName() const override;
    std::string getXML() const;

  private:
    const std::string xml;
};

// The XML text of a payload when it is an XMLPayload; empty when it is missing or of another type, so
// that callers can treat such a reply or event like a missing one.
std::optional<std::string> xmlFromPayload(const std::shared_ptr<ISerializable>& payload);
// The same for a whole message; a missing message also gives an empty result.
std::optional<std::string> xmlFromMessage(const std::shared_ptr<LocalMessage>& message);
