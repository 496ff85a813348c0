// The one-pass route of Xml2Json against the step-by-step passes on a generated corpus: plain documents
// (which the route must take) with repeated and mixed-case names, empty elements and every byte that
// escaping and entity decoding touch, and the same documents bent out of the plain form (attributes,
// "/>", comments, white space between tags, mixed content, wrong end tags), which it must hand back.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "json/Xml2Json.h"
#include "json/Xml2JsonFast.h"

namespace {

class Corpus {
  public:
    explicit Corpus(unsigned seed) : random(seed) {}

    std::string document() { return element(0); }

    // One change that takes a plain document out of the plain form, at a random tag boundary.
    std::string bent(const std::string& plain) {
        static const char* const inserts[] = {
            " id=\"7\"",
            "<!-- note -->",
            "\n",
            " ",
            "<x/>",
            "<y />",
            "<?xml version=\"1.0\"?>",
            "text",
            "</q>",
            "<Downloads xsi:nil=\"true\"/>",
            "_jsonconvtemp0_",
            "\xFE",
            ">",
        };
        const std::string insert = inserts[pick(sizeof inserts / sizeof *inserts)];
        std::vector<size_t> cuts;
        for (size_t i = 0; i < plain.size(); ++i) {
            if (plain[i] == '>') cuts.push_back(i + (insert[0] == ' ' ? 0 : 1));
        }
        const size_t at = cuts.empty() ? 0 : cuts[pick(cuts.size())];
        return plain.substr(0, at) + insert + plain.substr(at);
    }

  private:
    size_t pick(size_t count) { return std::uniform_int_distribution<size_t>(0, count - 1)(random); }

    std::string name() {
        static const char* const names[] = {"Update", "update", "UPDATE", "id",  "Status", "statusCode",
                                            "a",      "b",      "item",   "x.y", "ns:tag", "n_1-2"};
        return names[pick(sizeof names / sizeof *names)];
    }

    std::string text() {
        static const char* const pieces[] = {
            "plain", " ",     "=",      "\"",     "'",        "\\",   "\t",       "\n",         "\r", "\b",
            "\f",    "&amp;", "&quot;", "&apos;", "&lt;",     "&gt;", "&amp;lt;", "&amp;quot;", "&",  "{}",
            "{",     "}",     ",",      ":",      "\xC3\xA9", "/",    "?",        "!",
        };
        if (pick(12) == 0) return "{}";
        std::string text;
        for (size_t count = 1 + pick(5); count > 0; --count)
            text += pieces[pick(sizeof pieces / sizeof *pieces)];
        return text;
    }

    std::string element(int depth) {
        const std::string tag = name();
        std::string inner;
        const size_t kind = depth >= 4 ? pick(2) : pick(5);
        if (kind == 0) {
            inner = text();
        } else if (kind == 1) {
            inner = "";
        } else {
            // Children, often with one name repeated so that arrays form.
            const std::string repeated = name();
            for (size_t count = 1 + pick(4); count > 0; --count) {
                if (pick(2) == 0) {
                    inner += "<" + repeated + ">" + (pick(2) == 0 ? text() : element(depth + 2)) + "</" +
                             repeated + ">";
                } else {
                    inner += element(depth + 1);
                }
            }
        }
        return "<" + tag + ">" + inner + "</" + tag + ">";
    }

    std::mt19937 random;
};

TEST(Xml2JsonOnePass, PlainDocumentsTakeTheRouteAndMatchTheStepByStepPasses) {
    Corpus corpus(20261222);
    int taken = 0;
    for (int i = 0; i < 3000; ++i) {
        const std::string xml = corpus.document();
        const std::string reference = Xml2Json::convertStepByStep(xml);
        const std::optional<std::string> fast = convertPlainElements(xml);
        // Nested text from the generator can hold "<" only through entities, so every document is plain.
        ASSERT_TRUE(fast.has_value()) << xml;
        ASSERT_EQ(*fast, reference) << xml;
        ASSERT_EQ(Xml2Json().convert(xml), reference) << xml;
        ++taken;
    }
    EXPECT_EQ(taken, 3000);
}

TEST(Xml2JsonOnePass, BentDocumentsGiveTheStepByStepText) {
    Corpus corpus(7);
    int declined = 0;
    for (int i = 0; i < 3000; ++i) {
        const std::string xml = corpus.bent(corpus.document());
        const std::string reference = Xml2Json::convertStepByStep(xml);
        const std::optional<std::string> fast = convertPlainElements(xml);
        if (fast) {
            ASSERT_EQ(*fast, reference) << xml;
        } else {
            ++declined;
        }
        ASSERT_EQ(Xml2Json().convert(xml), reference) << xml;
    }
    // Most bends leave the plain form; the test is about those.
    EXPECT_GT(declined, 2000);
}

TEST(Xml2JsonOnePass, DeclinesWhatItCannotVouchFor) {
    const char* const cases[] = {
        "",
        "<a><b>x</b></a>\n",              // text after the document element
        " <a></a>",                       // text before it
        "<a></a><b></b>",                 // two document elements
        "<a><b>x</c></a>",                // wrong end tag
        "<a><b>x</b>",                    // not closed
        "<a>t<b>x</b></a>",               // mixed content
        "<a><b a=\"1\">x</b></a>",        // attribute
        "<a><b/></a>",                    // empty-element tag
        "<a><b>_jsonconvtemp1_</b></a>",  // the shield's placeholder text
    };
    for (const char* xml : cases) {
        EXPECT_FALSE(convertPlainElements(xml).has_value()) << xml;
        EXPECT_EQ(Xml2Json().convert(xml), Xml2Json::convertStepByStep(xml)) << xml;
    }
}

}  // namespace
