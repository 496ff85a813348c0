// The XML tool: the writer's escaping and element forms, documents written and read back (texts, lists,
// entering items), and the exception for input that is not well-formed XML.
#include <gtest/gtest.h>

#include <memory>

#include "XMLTool.h"

namespace {

// Two small factories wrap bootStrapCreate: one gives a tool for building XML text, the other a
// tool that has parsed a given document. The writing tests compare the returned strings directly,
// and the round trip feeds such a string to a reader. A reader keeps a current position, the
// document element or an entered list item, and readText looks only at the direct children of that
// position. Enter and leave calls therefore have to be paired for later reads to find what they
// expect.
std::unique_ptr<IXMLTool> writer() {
    return std::unique_ptr<IXMLTool>(bootStrapCreate());
}
// The option is an any holding the int 0, which marks the first argument as the document's text.
// Parsing happens inside this call, so ill-formed text throws here and no tool is returned.
std::unique_ptr<IXMLTool> reader(const std::string& text) {
    return std::unique_ptr<IXMLTool>(bootStrapCreate(text, std::any(0)));
}

TEST(XMLToolTest, EncodeEscapesMarkupCharacters) {
    const struct {
        const char* text;
        const char* encoded;
    } cases[] = {
        {"", ""},
        {"plain text 123", "plain text 123"},
        {"a<b", "a&lt;b"},
        {"a>b", "a&gt;b"},
        {"Tom & Jerry", "Tom &amp; Jerry"},
        {"say \"hi\"", "say &quot;hi&quot;"},
        {"it's", "it&apos;s"},
        {"&amp;", "&amp;amp;"},  // already-escaped text is escaped again
        {"caf\xc3\xa9", "caf\xc3\xa9"},
    };
    auto tool = writer();
    // The ampersand of an existing entity is escaped like any other, so encode has to be applied
    // exactly once to a text. The two UTF-8 bytes of the accented letter pass through unchanged.
    for (const auto& row : cases) EXPECT_EQ(tool->encode(row.text), row.encoded) << row.text;
}

TEST(XMLToolTest, ElementsAndListsHaveTheirNamedForms) {
    auto tool = writer();
    EXPECT_EQ(tool->element("statusCode", "-13"), "<statusCode>-13</statusCode>");
    EXPECT_EQ(tool->element("version", ""), "<version></version>");
    EXPECT_EQ(tool->listName("SupportedLocaleCodes"), "SupportedLocaleCodes");
    EXPECT_EQ(tool->itemName("SupportedLocaleCodes"), "Item");
    // Each string is taken as finished XML and wrapped in an Item element without escaping;
    // otherwise the ISOCode tags would come out as text.
    EXPECT_EQ(tool->list("SupportedLocaleCodes", {"<ISOCode>en</ISOCode>", "<ISOCode>de</ISOCode>"}),
              "<SupportedLocaleCodes><Item><ISOCode>en</ISOCode></Item><Item><ISOCode>de</ISOCode></Item>"
              "</SupportedLocaleCodes>");
    EXPECT_EQ(tool->list("SupportedLocaleCodes", {}), "<SupportedLocaleCodes></SupportedLocaleCodes>");
}

TEST(XMLToolTest, WrittenDocumentReadsBack) {
    auto out = writer();
    // Holds all five characters that encode replaces, so the comparison after reading covers both
    // directions.
    const std::string message = "<b>Tom & \"Jerry\"</b> it's";
    // The document is built from the inside out, since element and list return strings. Plain text
    // goes through encode first, but the results of element and list do not, because they are
    // markup already.
    const std::string document = out->element(
        "UbrixUIDescriptor",
        out->element("UIType", out->encode("ux")) + out->element("Version", "") +
            out->element("OutputFormat", "-1") +
            out->list(
                "SupportedLocaleCodes",
                {out->element("ISOCode", "en_US") + out->element("Language", out->encode("English (US)")),
                 out->element("ISOCode", "de_DE") + out->element("Language", out->encode(message))}));

    auto in = reader(document);
    EXPECT_EQ(in->rootName(), "UbrixUIDescriptor");
    std::string text = "unchanged";
    ASSERT_TRUE(in->readText("UIType", text));
    EXPECT_EQ(text, "ux");
    ASSERT_TRUE(in->readText("Version", text));
    EXPECT_EQ(text, "");
    ASSERT_TRUE(in->readText("OutputFormat", text));
    EXPECT_EQ(text, "-1");
    text = "unchanged";
    // A missing child gives false and leaves the output string alone, which the preset "unchanged"
    // makes visible.
    EXPECT_FALSE(in->readText("StoreID", text));
    EXPECT_EQ(text, "unchanged");

    ASSERT_EQ(in->listCount("SupportedLocaleCodes"), 2);
    // A list that is not there counts as -1, which tells it apart from a list without items, whose
    // count would be 0.
    EXPECT_EQ(in->listCount("Missing"), -1);
    // Item numbers start at 0, so this enters the second one, de_DE.
    ASSERT_TRUE(in->enterItem("SupportedLocaleCodes", 1));
    // Entering an item moves the reading position, yet rootName still names the document element.
    EXPECT_EQ(in->rootName(), "UbrixUIDescriptor");
    ASSERT_TRUE(in->readText("ISOCode", text));
    EXPECT_EQ(text, "de_DE");
    ASSERT_TRUE(in->readText("Language", text));
    EXPECT_EQ(text, message);
    EXPECT_FALSE(in->readText("UIType", text));  // children of the item only
    in->leaveItem();
    ASSERT_TRUE(in->readText("UIType", text));
    EXPECT_EQ(text, "ux");

    ASSERT_TRUE(in->enterItem("SupportedLocaleCodes", 0));
    ASSERT_TRUE(in->readText("Language", text));
    EXPECT_EQ(text, "English (US)");
    in->leaveItem();
    // With two items only 0 and 1 are valid. None of these three failed calls enters anything, so
    // they need no leaveItem.
    EXPECT_FALSE(in->enterItem("SupportedLocaleCodes", 2));
    EXPECT_FALSE(in->enterItem("SupportedLocaleCodes", -1));
    EXPECT_FALSE(in->enterItem("Missing", 0));
    in->leaveItem();  // more leaves than enters stay on the document element
    ASSERT_TRUE(in->readText("UIType", text));
}

TEST(XMLToolTest, ReadTextTakesCharacterDataOfTheDirectChild) {
    auto in = reader(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<Response>\n"
        "  <Status><statusCode>0</statusCode><statusMessage>Success</statusMessage></Status>\n"
        "  <Name>a &lt;b&gt; &#x41;&#66;<!-- note --> c</Name>\n"
        "  <Raw><![CDATA[x < y & z]]></Raw>\n"
        "  <Empty/>\n"
        "  <Spaced>  two words  </Spaced>\n"
        "</Response>");
    EXPECT_EQ(in->rootName(), "Response");
    std::string text;
    ASSERT_TRUE(in->readText("Name", text));
    // The text is joined from its pieces: the entities give "<b>", hexadecimal 41 is A and decimal
    // 66 is B, and the comment drops out without ending the text, so " c" follows directly.
    EXPECT_EQ(text, "a <b> AB c");
    ASSERT_TRUE(in->readText("Raw", text));
    // Inside CDATA the characters < and & are plain text and need no escaping.
    EXPECT_EQ(text, "x < y & z");
    ASSERT_TRUE(in->readText("Empty", text));
    EXPECT_EQ(text, "");
    ASSERT_TRUE(in->readText("Spaced", text));
    // Spaces at both ends belong to the text and are kept.
    EXPECT_EQ(text, "  two words  ");
    ASSERT_TRUE(in->readText("Status", text));  // an element holding only elements has no text
    EXPECT_EQ(text, "");
    EXPECT_FALSE(in->readText("statusCode", text));  // a grandchild is not a child
}

TEST(XMLToolTest, IllFormedInputThrows) {
    // Besides missing and crossed end tags, the list covers rules that are easily missed: names
    // are case-sensitive, attribute values need quotes and a name cannot start with a digit.
    const char* cases[] = {
        "",
        "   ",
        "not xml at all",
        "<Response>",
        "<Response><Status></Response>",
        "<Response></response>",
        "<a/><b/>",  // two document elements
        "<Response attr=unquoted/>",
        "<1Response/>",
    };
    for (const char* text : cases) {
        EXPECT_THROW(reader(text), XMLToolException) << '"' << text << '"';
    }
}

TEST(XMLToolTest, OnlyTheDocumentTextOptionIsKnown) {
    // The document is well-formed in both calls, so the exception can only come from the option:
    // first an int other than 0, then a value of another type. The same text with option 0 is
    // accepted below.
    EXPECT_THROW(bootStrapCreate("<a/>", std::any(1)), XMLToolException);
    EXPECT_THROW(bootStrapCreate("<a/>", std::any(std::string("file.xml"))), XMLToolException);
    EXPECT_NO_THROW(reader("<a/>"));
}

}  // namespace
