// XMLPayload and its checked readers, the Status error document, and the reply success test.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "service_proxy/Status.h"
#include "service_proxy/XMLPayload.h"

namespace {

// Checks that XML payloads keep their text and that status documents and the reply test have the
// expected form. OtherPayload plays a payload of a foreign type, which the readers must turn into
// an empty result. The error cases go through statusErrorText, which makes the thrown exception's
// text comparable with the expected document.
class OtherPayload : public ISerializable {
  public:
    std::string getTypeName() const override { return "OtherPayload"; }
};

TEST(XMLPayload, EmptyTextKeepsTypeName) {
    const XMLPayload payload("");
    EXPECT_EQ(payload.getTypeName(), "XMLPayload");
    EXPECT_EQ(payload.getXML(), "");
}

TEST(XMLPayload, KeepsBytesAsReceived) {
    // The byte \xFE cannot occur in valid UTF-8 and &amp; is an entity, so decoding or re-encoding
    // the text on the way would make the comparison fail.
    const std::string xml = "<?xml version=\"1.0\"?>\n<Response>\xC3\xA9\xFE &amp;</Response>";
    EXPECT_EQ(XMLPayload(xml).getXML(), xml);
}

TEST(XMLPayload, ReadingReceivedPayloads) {
    EXPECT_EQ(xmlFromPayload(std::make_shared<XMLPayload>("<a/>")), "<a/>");
    EXPECT_EQ(xmlFromPayload(std::make_shared<OtherPayload>()), std::nullopt);
    EXPECT_EQ(xmlFromPayload(nullptr), std::nullopt);

    // A new message has no payload yet, so this covers the null payload inside a message; the null
    // message itself is the last case.
    auto message = std::make_shared<LocalMessage>(CommonMessageProperties());
    EXPECT_EQ(xmlFromMessage(message), std::nullopt);
    message->setPayload(std::make_shared<XMLPayload>("<Response/>"));
    EXPECT_EQ(xmlFromMessage(message), "<Response/>");
    EXPECT_EQ(xmlFromMessage(nullptr), std::nullopt);
}

// An exception that is not a std::logic_error escapes and fails the test. The closing text equals
// none of the expected documents, so a call that returns normally fails as well.
std::string statusErrorText(const std::string& message) {
    try {
        throwStatusError(message);
    } catch (const std::logic_error& error) {
        return error.what();
    }
    return "(nothing thrown)";
}

TEST(StatusError, UnexpectedErrorIsTheStatusDocumentNotTheFallback) {
    // The message also occurs in the fallback document, so the shape tells them apart: here Status
    // is the root and has a version element, while the fallback wraps Status in Response without
    // one.
    EXPECT_EQ(statusErrorText("Unexpected Error"),
              "<Status><version></version><statusCode>-13</statusCode>"
              "<statusMessage>Unexpected Error</statusMessage></Status>");
}

TEST(StatusError, MessageIsEscaped) {
    const struct {
        std::string message;
        std::string encoded;
    } cases[] = {
        {"a < b", "a &lt; b"},
        {"Tom & Jerry", "Tom &amp; Jerry"},
        {"say \"no\"", "say &quot;no&quot;"},
        {"it's", "it&apos;s"},
        {"</statusMessage><statusCode>0", "&lt;/statusMessage&gt;&lt;statusCode&gt;0"},
        {"", ""},
    };
    // The row with the closing tag guards the structure: unescaped, it would end statusMessage
    // early and add a second statusCode of 0.
    for (const auto& row : cases) {
        EXPECT_EQ(statusErrorText(row.message),
                  "<Status><version></version><statusCode>-13</statusCode>"
                  "<statusMessage>" +
                      row.encoded + "</statusMessage></Status>")
            << row.message;
    }
}

TEST(StatusError, FallbackDocumentIsByteExact) {
    EXPECT_EQ(UnexpectedErrorFallback,
              "<Response><Status><statusCode>-13</statusCode><statusMessage>Unexpected Error</statusMessage>"
              "</Status></Response>");
}

TEST(StatusRecord, WritesFieldsInOrder) {
    // The extra parentheses keep the preprocessor from splitting the macro argument at the commas
    // inside the braces.
    EXPECT_EQ((Status{"1.0", 200, "Fine"}.toXml()),
              "<Status><version>1.0</version><statusCode>200</statusCode><statusMessage>Fine</statusMessage>"
              "</Status>");
}

TEST(SuccessReply, PlainCaseSensitiveSearch) {
    // The rows amount to a search for the exact text "<statusMessage>Success" at any place:
    // "Successful update" passes because what follows is not looked at, and a blank before Success
    // breaks the match.
    const struct {
        const char* reply;
        bool success;
    } cases[] = {
        {"<Response><Status><statusCode>0</statusCode><statusMessage>Success</statusMessage></Status></"
         "Response>",
         true},
        {"<statusMessage>Successful update</statusMessage>", true},
        {"garbage before <statusMessage>Success", true},
        {"<statusMessage> Success</statusMessage>", false},
        {"<statusMessage>success</statusMessage>", false},
        {"<StatusMessage>Success</StatusMessage>", false},
        {"<statusMessage>Failure</statusMessage>", false},
        {"", false},
    };
    for (const auto& row : cases) {
        EXPECT_EQ(isSuccessReply(row.reply), row.success) << row.reply;
    }
}

}  // namespace
