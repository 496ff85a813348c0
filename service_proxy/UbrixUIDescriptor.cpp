// UbrixUIDescriptor: manifest reading and the descriptor's XML form, through the agent's XML tool.
// Each read or write makes its own tool and deletes it at the end of the call. The line numbers in
// the log records are the ones the agent's logs have always shown for these failures, so that log
// readers and support scripts keep finding them.
#include "service_proxy/UbrixUIDescriptor.h"

#include <any>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "XMLTool.h"
#include "logging/UbrixLogger.h"
#include "service_proxy/UbrixSessionProperties.h"

namespace {

// Turns a UI type into a path below the document root, reads the manifest found there into the
// descriptor's fields, and writes those fields back as XML. load builds the path through
// getDirectory and appendPathElement, reads the whole file into memory and hands the text to
// parse; toXml is the way back, with the same element names. The document root comes from a
// process-wide callback, which has to be set before the first load. A missing file and an XML
// failure both end in a log record.
constexpr int32_t ParseFailureLine = 32;
constexpr int32_t ManifestMissingLine = 51;
constexpr int32_t SerializeFailureLine = 78;

constexpr const char* LocaleListField = "SupportedLocaleCodes";

// Returns a reference so that setDocumentRootSource can assign through it. The static is built on
// first use, which makes it independent of the order in which other files' statics are
// initialised.
UbrixUIDescriptor::DocumentRootSource& documentRootSource() {
    static UbrixUIDescriptor::DocumentRootSource source;
    return source;
}

std::unique_ptr<IXMLTool> makeWriter() {
    std::unique_ptr<IXMLTool> writer(bootStrapCreate());
    if (!writer) {
        throw std::runtime_error("no XML writer");
    }
    return writer;
}

// A field that cannot be read gives the empty text, so a missing element and an empty one look the
// same to the caller.
std::string readTextField(const IXMLTool& reader, const std::string& name) {
    std::string text;
    return reader.readText(name, text) ? text : std::string();
}

// A signed decimal, leading white space allowed; anything left over, or no number at all, gives 0.
int32_t readIntegerField(const IXMLTool& reader, const std::string& name) {
    std::string text;
    if (!reader.readText(name, text)) {
        return 0;
    }
    std::istringstream in(text);
    int32_t value = 0;
    // The number must use up the whole text: "12x" leaves the x and "5 " leaves the blank, so both
    // give 0. A number beyond int32_t, such as 99999999999, sets failbit and gives 0 too.
    if (!(in >> value) || in.peek() != std::istringstream::traits_type::eof()) {
        return 0;
    }
    return value;
}

std::string streamed(int32_t value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

std::string toForwardSlashes(std::string text) {
    for (char& c : text) {
        if (c == '\\') {
            c = '/';
        }
    }
    return text;
}

}  // namespace

std::string appendPathElement(const std::string& path, const std::string& part) {
    std::string base = toForwardSlashes(path);
    std::string element = toForwardSlashes(part);
    // rfind from position 0 can match only at the start, which makes this a prefix test. It runs
    // after the slash conversion, so a part that begins with two backslashes and a colon is cut as
    // well.
    if (element.rfind("//:", 0) == 0) {
        element.erase(0, 3);
    }
    // The empty() tests come first because front() and back() are undefined on an empty string.
    // "C:/ui" and "ux" give "C:/ui/ux", and "C:/ui" with an empty part gives "C:/ui/". Double
    // slashes are not merged: "/srv/" and "/ux" give "/srv//ux".
    if (!base.empty() && (element.empty() || element.front() != '/') && base.back() != '/' &&
        base.back() != ':') {
        base += '/';
    }
    return base + element;
}

UbrixUIDescriptor::UbrixUIDescriptor() : UIDescriptor(std::make_shared<UbrixSessionProperties>()) {}

UbrixUIDescriptor::~UbrixUIDescriptor() = default;

std::shared_ptr<UIDescriptor> UbrixUIDescriptor::build(const std::string& uiType) {
    auto descriptor = std::make_shared<UbrixUIDescriptor>();
    descriptor->setUIType(uiType);
    return descriptor;
}

std::string UbrixUIDescriptor::getDirectory() {
    const DocumentRootSource& source = documentRootSource();
    // Calling an unset source would throw std::bad_function_call, hence the test. With an empty
    // root the result is uiType alone, a relative path.
    return appendPathElement(source ? source() : std::string(), uiType);
}

void UbrixUIDescriptor::setDocumentRootSource(DocumentRootSource source) {
    documentRootSource() = std::move(source);
}

void UbrixUIDescriptor::load() {
    const std::string manifestPath = appendPathElement(getDirectory(), ManifestFileName);
    // With an error_code, is_regular_file reports a failed lookup as false and does not throw, so
    // it ends in the missing-manifest record below.
    std::error_code error;
    std::ifstream file;
    // A directory opens like a file here but cannot be read, so only a regular file counts as there.
    if (std::filesystem::is_regular_file(manifestPath, error)) {
        file.open(manifestPath, std::ios::binary);
    }
    std::ostringstream text;
    if (file.is_open()) {
        // An empty manifest inserts no characters, which sets failbit on text and not on file, so
        // it passes the check below and reaches parse as an empty text.
        text << file.rdbuf();
    }
    if (!file.is_open() || file.bad()) {
        UbrixLogger(0, UBRIX_SOURCE_FILE, 4, ManifestMissingLine, "UX Descriptor is not available. ")
            << uiType;
        return;
    }
    file.close();
    parse(text.str());
}

void UbrixUIDescriptor::parse(const std::string& xml) {
    try {
        std::unique_ptr<IXMLTool> reader(bootStrapCreate(xml, std::any(0)));
        if (!reader) {
            throw std::runtime_error("no XML reader");
        }
        // The manifest's value replaces the builder's, so a manifest without UIType leaves uiType
        // empty and changes what getDirectory returns from then on. Fields are assigned one by
        // one: if a later read throws, those already read stay.
        uiType = readTextField(*reader, "UIType");
        version = readTextField(*reader, "Version");
        outputFormat = readIntegerField(*reader, "OutputFormat");
        storeId = readIntegerField(*reader, "StoreID");
        affiliateId = readIntegerField(*reader, "AffiliateID");
        const int count = reader->listCount(LocaleListField);
        for (int index = 0; index < count; ++index) {
            // An item that cannot be entered ends the loop; the locales gathered before it are
            // kept.
            if (!reader->enterItem(LocaleListField, index)) {
                break;
            }
            LocaleEntry entry;
            entry.isoCode = readTextField(*reader, "ISOCode");
            entry.language = readTextField(*reader, "Language");
            entry.country = readTextField(*reader, "Country");
            entry.resourceFileName = readTextField(*reader, "ResourceFileName");
            reader->leaveItem();
            // Entries are appended to the present list, so a second parse of the same descriptor
            // adds locales while the plain fields are replaced.
            supportedLocaleCodes.push_back(std::move(entry));
        }
    } catch (...) {
        UbrixLogger(0, UBRIX_SOURCE_FILE, 4, ParseFailureLine, "Couldn't parse the UX manifest. ") << uiType;
    }
}

std::string UbrixUIDescriptor::toXml() {
    try {
        std::unique_ptr<IXMLTool> writer = makeWriter();
        std::vector<std::string> locales;
        for (const LocaleEntry& entry : supportedLocaleCodes) {
            locales.push_back(writer->element("ISOCode", writer->encode(entry.isoCode)) +
                              writer->element("Language", writer->encode(entry.language)) +
                              writer->element("Country", writer->encode(entry.country)) +
                              writer->element("ResourceFileName", writer->encode(entry.resourceFileName)));
        }
        const std::string children = writer->element("UIType", writer->encode(uiType)) +
                                     writer->element("Version", writer->encode(version)) +
                                     writer->element("OutputFormat", streamed(outputFormat)) +
                                     writer->element("StoreID", streamed(storeId)) +
                                     writer->element("AffiliateID", streamed(affiliateId)) +
                                     writer->list(LocaleListField, locales);
        return writer->element("UbrixUIDescriptor", children);
    } catch (...) {
        UbrixLogger(0, UBRIX_SOURCE_FILE, 4, SerializeFailureLine, "Couldn't serialize the properties. ")
            << uiType;
        return "";
    }
}
