// Status: the small XML document ("Status" with version, statusCode, statusMessage) through which the
// plug-in reports its own failures to the browser, always with statusCode -13, plus the fixed fallback
// text for when even that document cannot be written, and the reply success test.
// Written with the agent's XML writer (XMLTool.h). Stateless: callable from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Sent instead of the Status document when the writer itself fails.
inline constexpr std::string_view UnexpectedErrorFallback =
    "<Response><Status><statusCode>-13</statusCode><statusMessage>Unexpected Error</statusMessage></Status>"
    "</Response>";

// The message callers pass when the update service did not answer or something unexpected failed.
inline constexpr std::string_view UnexpectedErrorMessage = "Unexpected Error";

// The status code of every failure the plug-in reports itself.
inline constexpr int32_t UnexpectedErrorStatusCode = -13;

struct Status {
    std::string version;
    int32_t statusCode = 0;
    std::string statusMessage;

    // The document <Status><version/><statusCode/><statusMessage/></Status>; throws what the writer throws.
    std::string toXml() const;
};

// Throws std::logic_error whose text is the Status document {"", -13, message}; when that document
// cannot be written, the text is UnexpectedErrorFallback instead.
[[noreturn]] void throwStatusError(const std::string& message);

// A reply counts as successful when it contains "<statusMessage>Success" anywhere (a plain,
// case-sensitive byte search; the reply is not parsed).
bool isSuccessReply(std::string_view replyXml);
