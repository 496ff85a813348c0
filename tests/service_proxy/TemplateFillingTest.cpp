// Filling catalogue templates: escaping of values, placeholders that must not be filled twice, and the
// removal of placeholders no parameter filled.
#include <gtest/gtest.h>

#include "service_proxy/HCServiceProxyFunctor.h"

namespace {

// Two static functions are called directly, without a bus or a functor object. escapeValue makes a
// parameter harmless to the XML around it: five characters become entities, and the braces become
// %7B and %7D. fillTemplate puts such escaped values in place of each {name} and then takes out
// the placeholders that are left. The second step relies on the first, because an unescaped brace
// in a value would look like a placeholder.
TEST(EscapeValue, WritesTheSevenSpecialCharactersAndNothingElse) {
    struct Case {
        std::string value;
        std::string expected;
    } cases[] = {
        {"plain text 123", "plain text 123"},
        {"a<b", "a&lt;b"},
        {"a>b", "a&gt;b"},
        {"fish & chips", "fish &amp; chips"},
        {"it's", "it&apos;s"},
        {"say \"hi\"", "say &quot;hi&quot;"},
        {"{domId}", "%7BdomId%7D"},
        // An entity already in the value is escaped once, not twice.
        {"&lt;", "&amp;lt;"},
        {"", ""},
        {"\t\n/\\%", "\t\n/\\%"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HCServiceProxyFunctor::escapeValue(c.value), c.expected) << "value: " << c.value;
    }
}

// Escaped braces make the result independent of the order in which parameters are filled. With a =
// "{b}" and b = "B", the first element becomes "%7Bb%7D", which filling b no longer matches.
// Likewise a = "{a}" cannot bring its own placeholder back, so repeated replacement comes to an
// end.
TEST(FillTemplate, FillsEachPlaceholderWithTheEscapedValue) {
    struct Case {
        const char* what;
        std::string xmlTemplate;
        ParameterMap parameters;
        std::string expected;
    } cases[] = {
        {"plain value",
         "<init><domId>{domId}</domId></init>",
         {{"domId", "42"}},
         "<init><domId>42</domId></init>"},
        {"less-than and ampersand",
         "<init><domId>{domId}</domId></init>",
         {{"domId", "a<b&c"}},
         "<init><domId>a&lt;b&amp;c</domId></init>"},
        {"quotes",
         "<init><domId>{domId}</domId></init>",
         {{"domId", "\"x\" 'y'"}},
         "<init><domId>&quot;x&quot; &apos;y&apos;</domId></init>"},
        {"every occurrence", "<a>{x}</a><b>{x}</b>", {{"x", "1"}}, "<a>1</a><b>1</b>"},
        {"a value naming another placeholder is not filled",
         "<a>{a}</a><b>{b}</b>",
         {{"a", "{b}"}, {"b", "B"}},
         "<a>%7Bb%7D</a><b>B</b>"},
        {"a value naming its own placeholder ends", "<a>{a}</a>", {{"a", "{a}"}}, "<a>%7Ba%7D</a>"},
        {"unknown parameter changes nothing", "<a>{a}</a>", {{"a", "1"}, {"other", "2"}}, "<a>1</a>"},
        {"name with a trailing blank fills nothing; the placeholder goes",
         "<a>{a}</a>",
         {{"a ", "1"}},
         "<a></a>"},
        {"names are case-sensitive", "<a>{uiSessionId}</a>", {{"uisessionid", "1"}}, "<a></a>"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HCServiceProxyFunctor::fillTemplate(c.xmlTemplate, c.parameters), c.expected) << c.what;
    }
}

// The parameter map is empty, so only the removal is at work. The closing brace is looked for
// after the opening one: in "<a>}{x}</a>" the stray "}" stays and just "{x}" goes. A "{" at
// position 0 ends the scan, so "{y}" further on stays as well.
TEST(FillTemplate, RemovesPlaceholdersThatNoParameterFilled) {
    struct Case {
        std::string xmlTemplate;
        std::string expected;
    } cases[] = {
        {"<getUIState><uisessionId>{uiSessionId}</uisessionId></getUIState>",
         "<getUIState><uisessionId></uisessionId></getUIState>"},
        {"<h><from>{from}</from><count>{count}</count><from2>{from}</from2></h>",
         "<h><from></from><count></count><from2></from2></h>"},
        // A "{" without a "}" after it is left alone, and so is everything after it.
        {"<a>{open</a>", "<a>{open</a>"},
        {"<a>}{x}</a>", "<a>}</a>"},
        // The scan stops when the first "{" opens the text.
        {"{x}<a>{y}</a>", "{x}<a>{y}</a>"},
        {"<a>{}</a>", "<a></a>"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HCServiceProxyFunctor::fillTemplate(c.xmlTemplate, {}), c.expected) << c.xmlTemplate;
    }
}

}  // namespace
