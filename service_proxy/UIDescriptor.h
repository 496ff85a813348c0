// UIDescriptor: the record of one user-interface variant (UI type) served from the document root: its
// version, the reply format it wants, and its session properties; read once from the UI's manifest.
// A descriptor is filled on the thread that creates it before it is shared, and only read afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "service_proxy/SessionProperties.h"

class UIDescriptor {
  public:
    // outputFormat: keep the receiver's own reply coding.
    static constexpr int32_t OutputFormatDefault = -1;
    // outputFormat: XML replies; any other value but OutputFormatDefault means JSON replies.
    static constexpr int32_t OutputFormatXml = 0;

    virtual ~UIDescriptor();

    // The UI's directory: the document root with the uiType appended as one path element.
    virtual std::string getDirectory() = 0;
    // Reads the manifest in the UI's directory; a manifest that cannot be opened leaves the fields as
    // they are.
    virtual void load() = 0;
    // Fills the fields from a manifest document.
    virtual void parse(const std::string& xml) = 0;
    // The descriptor as an XML document; the empty text when it cannot be written.
    virtual std::string toXml() = 0;

    const std::string& getUIType() const { return uiType; }
    void setUIType(const std::string& value) { uiType = value; }
    int32_t getOutputFormat() const { return outputFormat; }
    const std::string& getVersion() const { return version; }
    const std::shared_ptr<SessionProperties>& getSessionProperties() const { return sessionProperties; }

  protected:
    explicit UIDescriptor(std::shared_ptr<SessionProperties> sessionProperties);

    std::string uiType;
    int32_t outputFormat = OutputFormatDefault;
    std::string version;
    std::shared_ptr<SessionProperties> sessionProperties;
};
