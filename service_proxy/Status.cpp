// Status document, throwStatusError and the success test. Each call makes and deletes its own writer.
#include "service_proxy/Status.h"

#include <memory>
#include <stdexcept>

#include "XMLTool.h"

// Turns a failure into XML text carried by an exception: toXml encodes the two free-text fields,
// and throwStatusError throws the result as what().
std::string Status::toXml() const {
    std::unique_ptr<IXMLTool> writer(bootStrapCreate());
    if (!writer) {
        throw std::runtime_error("no XML writer");
    }
    const std::string children = writer->element("version", writer->encode(version)) +
                                 writer->element("statusCode", std::to_string(statusCode)) +
                                 writer->element("statusMessage", writer->encode(statusMessage));
    return writer->element("Status", children);
}

void throwStatusError(const std::string& message) {
    std::string document;
    try {
        document = Status{"", UnexpectedErrorStatusCode, message}.toXml();
    } catch (...) {
        throw std::logic_error(std::string(UnexpectedErrorFallback));
    }
    // Thrown outside the try, or the catch above would replace the finished document with the
    // fallback.
    throw std::logic_error(document);
}

bool isSuccessReply(std::string_view replyXml) {
    // The tag is left unclosed, so "Successful" matches too; an empty reply does not.
    return replyXml.find("<statusMessage>Success") != std::string_view::npos;
}
