// Conversion vectors: XML documents as the update service writes them and the exact JSON the UI's
// scripts receive, including the converter's quirks that clients depend on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/Xml2Json.h"
#include "tests/support/JsonText.h"

namespace {

struct Vector {
    const char* name;
    std::string xml;
    std::string json;
};

class ConvertVectors : public ::testing::TestWithParam<Vector> {};

TEST_P(ConvertVectors, GivesExactJson) {
    Xml2Json converter;
    EXPECT_EQ(converter.convert(GetParam().xml), GetParam().json) << GetParam().xml;
}

// convert takes a one-pass route for plain documents; every vector must come out of it exactly as out
// of the passes one by one.
TEST_P(ConvertVectors, MatchesTheStepByStepPasses) {
    Xml2Json converter;
    EXPECT_EQ(converter.convert(GetParam().xml), Xml2Json::convertStepByStep(GetParam().xml))
        << GetParam().xml;
}

const Vector convertVectors[] = {
    {"RepeatedElementsWithAttributesBecomeArray",
     R"(<Apps><App id="1"><Name>A</Name></App><App id="2"><Name>B</Name></App></Apps>)",
     R"({"apps":{"app":[{"id":"1","name":"A"},{"id":"2","name":"B"}]}})"},
    {"EmptyElementPair", "<a><b></b></a>", R"({"a":{"b":{}}})"},
    {"EmptyElementTag", "<a><b/></a>", R"({"a":{"b":{}}})"},
    {"EmptyElementTagWithWhiteSpace", "<a><b \t\n/></a>", R"({"a":{"b":{}}})"},
    {"EmptyElementTagWithAttribute", R"(<a><b k="1"/></a>)", R"({"a":{"b":{"k":"1"}}})"},
    {"EmptyRoot", "<a/>", R"({"a":{}})"},
    {"RepeatedTextSiblingsRepeatTheKey", "<a><v>1</v><v>2</v></a>", R"({"a":{"v":"1","v":"2"}})"},
    {"NilDownloadsIsZero", R"(<r><Downloads xsi:nil="true"/></r>)", R"({"r":{"downloads":"0"}})"},
    {"NilDownloadsWithSpaceBeforeTagEnd", R"(<r><Downloads xsi:nil="true" /></r>)",
     R"({"r":{"downloads":"0"}})"},
    {"LineFeedAndTabEscaped", "<a><b>x\ny\tz\r</b></a>", R"({"a":{"b":"x\ny\tz\r"}})"},
    {"BackspaceAndFormFeedEscaped", "<a><b>\b\f</b></a>", R"({"a":{"b":"\b\f"}})"},
    {"BackslashEscaped", R"(<a><b>C:\dir\</b></a>)", R"({"a":{"b":"C:\\dir\\"}})"},
    {"QuoteInTextEscaped", R"(<a><b>say "hi"</b></a>)", R"({"a":{"b":"say \"hi\""}})"},
    {"QuotEntityGivesEscapedQuote", "<a><b>&quot;hi&quot;</b></a>", R"({"a":{"b":"\"hi\""}})"},
    {"EntitiesDecoded", "<a><b>&lt;x&gt; &amp; &apos;y&apos;</b></a>", R"({"a":{"b":"<x> & 'y'"}})"},
    // "&amp;" is decoded before "&lt;", so a doubly encoded less-than ends as "<".
    {"DoublyEncodedLessThan", "<a><b>&amp;lt;</b></a>", R"({"a":{"b":"<"}})"},
    // ...but "&quot;" is decoded first, so a doubly encoded quote stays an entity.
    {"DoublyEncodedQuote", "<a><b>&amp;quot;</b></a>", R"({"a":{"b":"&quot;"}})"},
    {"CommentBetweenElementsRemoved", "<a><!-- note --><b>x</b><!--x--></a>", R"({"a":{"b":"x"}})"},
    {"DoctypeRemoved", "<!DOCTYPE a><a><b>x</b></a>", R"({"a":{"b":"x"}})"},
    {"SpacesInTextKept", "<a><b>two words</b></a>", R"({"a":{"b":"two words"}})"},
    {"EqualsAndApostropheInTextKept", "<a><b>it's a=b</b></a>", R"({"a":{"b":"it's a=b"}})"},
    {"MixedCaseNamesLowerCased",
     "<Status><version></version><statusCode>-13</statusCode><statusMessage>Unexpected "
     "Error</statusMessage></Status>",
     R"({"status":{"version":{},"statuscode":"-13","statusmessage":"Unexpected Error"}})"},
    {"XmlDeclarationBecomesOuterElement", R"(<?xml version="1.0"?><a><b>x</b></a>)",
     R"({"?xml":{"version":"1.0\"?","a":{"b":"x"}}})"},
    {"AttributesComeFirstInOrder", R"(<a><b x="1" Y="2"><c>3</c></b></a>)",
     R"({"a":{"b":{"x":"1","y":"2","c":"3"}}})"},
    // Values are written before child objects, whatever the document order.
    {"ValuesBeforeChildren", "<a><b><c>1</c></b><d>2</d></a>", R"({"a":{"d":"2","b":{"c":"1"}}})"},
    {"DeepClosingReturnsToRightLevel", "<a><b><c><d>1</d></c></b><e><f>2</f></e></a>",
     R"({"a":{"b":{"c":{"d":"1"}},"e":{"f":"2"}}})"},
    // In array form the parent drops its own values, and a differently named child keeps its key.
    {"ArrayDropsParentValuesKeepsOtherNames", "<p><v>9</v><x><k>1</k></x><x><k>2</k></x><y><k>3</k></y></p>",
     R"({"p":{"x":[{"k":"1"},{"k":"2"},"y":{"k":"3"}]}})"},
    {"ThreeRepeatedElements", "<p><x><k>1</k></x><x><k>2</k></x><x><k>3</k></x></p>",
     R"({"p":{"x":[{"k":"1"},{"k":"2"},{"k":"3"}]}})"},
    {"EmptyRepeatedElements", "<p><x/><x/></p>", R"({"p":{"x":{},"x":{}}})"},
    {"TwoTopLevelElements", "<a><b>1</b></a><c><d>2</d></c>", R"({"a":{"b":"1"},"c":{"d":"2"}})"},
    {"LiteralBracesTextIsAnObject", "<a><b>{}</b></a>", R"({"a":{"b":{}}})"},
    // White space before a first child makes the element a value; its children find no parent.
    {"IndentedChildrenAreDropped", "<r><a>\n<b>x</b></a></r>", R"({"r":{"a":"\n"}})"},
    {"EmptyInput", "", "{}"},
    // What the three patterns of the markup passes match, edge by edge.
    {"EveryBlankBeforeEmptyTagEnd", "<a><b\v\f\r/></a>", R"({"a":{"b":{}}})"},
    {"BangConstructWithoutEndKept", "<a><b>x</b><!-- no end</a>", R"({"a":{"b":"x"}})"},
    {"BangConstructCutAtFirstGreaterThan", "<a><!x<b>1</b>><c>2</c></a>", R"({"a":{"c":"2"}})"},
    {"BarEndsAnAttributeValue", R"(<a><b k="1|2" j=3>x</b></a>)", R"({"a":{"b":{"k":"1"}}})"},
    {"AttributeNameRunsToTheNextEquals", "<a><b k>x</b><c>y=z</c></a>", R"({"a":{"b k":"x"}})"},
    {"AttributesWithoutSpaceBetween", R"(<a><b k="1"m="2"/></a>)", R"({"a":{"b":{"k":"1\"m=\"2"}}})"},
    {"TextAfterTheDocument", "<a><b>x</b></a> tail = end", R"({"a":{"b":"x"},"tail ":{}})"},
};

INSTANTIATE_TEST_SUITE_P(Xml2Json, ConvertVectors, ::testing::ValuesIn(convertVectors),
                         [](const auto& info) { return std::string(info.param.name); });

// Every control byte as JSON writes it in a string; a raw one makes a browser's JSON.parse refuse the
// whole reply.
TEST(Xml2JsonControlCharacters, EveryOneIsEscapedInTextAttributesAndNames) {
    const char* const escapes[0x20] = {
        "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007",
        "\\b",     "\\t",     "\\n",     "\\u000b", "\\f",     "\\r",     "\\u000e", "\\u000f",
        "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
        "\\u0018", "\\u0019", "\\u001a", "\\u001b", "\\u001c", "\\u001d", "\\u001e", "\\u001f",
    };
    Xml2Json converter;
    for (int byte = 0; byte < 0x20; ++byte) {
        const std::string c(1, static_cast<char>(byte));
        const std::string e = escapes[byte];
        const struct {
            std::string xml;
            std::string json;
        } cases[] = {
            {"<a><b>x" + c + "y</b></a>", R"({"a":{"b":"x)" + e + R"(y"}})"},
            {"<a><b>" + c + c + "</b><b>&amp;" + c + "</b></a>",
             R"({"a":{"b":")" + e + e + R"(","b":"&)" + e + R"("}})"},
            {"<a><b k=\"" + c + "\"/></a>", R"({"a":{"b":{"k":")" + e + R"("}}})"},
            {"<a><n" + c + ">1</n" + c + "></a>", R"({"a":{"n)" + e + R"(":"1"}})"},
        };
        for (const auto& row : cases) {
            const std::string json = converter.convert(row.xml);
            EXPECT_EQ(json, row.json) << "byte " << byte;
            std::string reason;
            EXPECT_TRUE(testsupport::isJsonText(json, &reason)) << "byte " << byte << ": " << reason;
        }
    }
}

TEST(Xml2JsonSteps, NormalizeMarkupExpandsEmptyTagsAndMovesAttributes) {
    EXPECT_EQ(Xml2Json::normalizeMarkup(R"(<a><b k="v" n="2" /><c>x y</c></a>)"),
              "<a><b><k>v</k><n>2</n></b><c>x y</c></a>");
}

TEST(Xml2JsonSteps, EscapeForJsonEscapesBackslashBeforeQuote) {
    EXPECT_EQ(Xml2Json::escapeForJson("\\\""), "\\\\\\\"");
}

TEST(Xml2JsonSteps, EntriesCarryDepthNameAndText) {
    const std::vector<std::string> expected = {"1<a>", "2<b>{}", "2<c>x", "2<d>", "3<e>y"};
    EXPECT_EQ(Xml2Json::toEntries("<a><b></b><c>x</c><d><e>y</e></d></a>"), expected);
}

TEST(Xml2JsonSteps, DecodeEntitiesInOrder) {
    EXPECT_EQ(Xml2Json::decodeEntities("&quot;&amp;gt;&apos;"), "\\\">'");
}

// A start tag with a long run of blanks and no "=": each blank starts a search for an attribute, which
// a backtracking pattern engine once gave up on (an empty reply); the scans give its JSON.
TEST(Xml2JsonFailures, LongRunOfBlanksWithoutAttributeValuesConverts) {
    std::string blanks;
    for (int blank = 0; blank < 20000; ++blank) {
        blanks += " a";
    }
    Xml2Json converter;
    std::string json = "unset";
    EXPECT_NO_THROW(json = converter.convert("<r" + blanks + "></r>"));
    EXPECT_EQ(json, "{\"r" + blanks + "\":{}}");
}

TEST(Xml2JsonSteps, ConverterCanBeReused) {
    Xml2Json converter;
    EXPECT_EQ(converter.convert("<a><b>1</b></a>"), R"({"a":{"b":"1"}})");
    EXPECT_EQ(converter.convert("<c><d>2</d></c>"), R"({"c":{"d":"2"}})");
}

}  // namespace
