// UbrixUIDescriptor: the descriptor of this system's UIs, read from "UXManifest.xml" in the UI's
// directory below the document root with the agent's XML reader, and written back in the same
// "UbrixUIDescriptor" form. Failures are logged through UbrixLogger, never thrown. Filled by the thread
// that creates it, read-only once shared. The document root comes from the source the start sequence
// sets (resource storage's root), before the server runs; it is read without a lock afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "service_proxy/UIDescriptor.h"

// One locale a UI supports and the resource file that holds its texts.
struct LocaleEntry {
    std::string language;
    std::string country;
    std::string isoCode;
    std::string resourceFileName;

    bool operator==(const LocaleEntry&) const = default;
};

class UbrixUIDescriptor : public UIDescriptor {
  public:
    static constexpr const char* ManifestFileName = "UXManifest.xml";

    UbrixUIDescriptor();
    ~UbrixUIDescriptor() override;

    std::string getDirectory() override;
    void load() override;
    void parse(const std::string& xml) override;
    std::string toXml() override;

    int32_t getStoreId() const { return storeId; }
    int32_t getAffiliateId() const { return affiliateId; }
    const std::vector<LocaleEntry>& getSupportedLocaleCodes() const { return supportedLocaleCodes; }

    // The builder this system registers for its default UI type: a new descriptor whose uiType is the
    // type asked for (load is left to the registry).
    static std::shared_ptr<UIDescriptor> build(const std::string& uiType);

    // Where getDirectory finds the document root the UI directories lie below. The web front serves the
    // files from that root and is built above this folder, so the plug-in hands the root over at start.
    // Without a source the root is empty.
    using DocumentRootSource = std::function<std::string()>;
    static void setDocumentRootSource(DocumentRootSource source);

  private:
    int32_t storeId = 0;
    int32_t affiliateId = 0;
    std::vector<LocaleEntry> supportedLocaleCodes;
};

// Appends part to path as one path element: backslashes become slashes, a leading "//:" of part is
// dropped, and a slash goes between them unless path is empty, part starts with a separator or path
// ends with a slash or a colon.
std::string appendPathElement(const std::string& path, const std::string& part);
