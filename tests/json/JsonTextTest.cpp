// The strict JSON check of the test support, on texts JSON.parse takes and texts it refuses: the
// converter's tests lean on it, so it must refuse what a browser refuses.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/JsonText.h"

namespace {

using testsupport::isJsonText;
using testsupport::KeyedArrayMembers;

TEST(JsonText, TakesWhatJsonParseTakes) {
    const std::string cases[] = {
        "{}",
        R"({"a":{"b":"x","b":"y"}})",  // a key twice
        R"( {"a" : [ 1, -0.5e+3, true, false, null, "s" ] } )",
        R"(["\"\\\/\b\f\n\r\t\u001B\u00e9"])",
        "\"\xC3\xA9\xFF\"",  // bytes from 0x80 up, even a broken sequence
        "0",
        "[[[]]]",
    };
    for (const std::string& text : cases) {
        std::string reason;
        EXPECT_TRUE(isJsonText(text, &reason)) << text << ": " << reason;
    }
}

TEST(JsonText, RefusesWhatJsonParseRefuses) {
    const std::string cases[] = {
        "",
        std::string("{\"a\":\"x\x01y\"}"),  // a raw control byte
        "{\"a\":\"x\ny\"}",
        std::string("[\"\0\"]", 5),
        R"({"a":"\x"})",  // unknown escape
        R"({"a":"\u00g1"})",
        R"({"a":"x)",
        R"({"a":{}},)",
        R"({"a":1,})",
        R"({a:1})",
        R"({"a" 1})",
        "[1,]",
        "[01]",
        "[1.]",
        "[tru]",
        "{}{}",
        R"({"p":{"x":[{"k":"1"},"y":{"k":"3"}]}})",
        std::string(600, '[') + std::string(600, ']'),  // deeper than the bound
    };
    for (const std::string& text : cases) {
        EXPECT_FALSE(isJsonText(text)) << text;
    }
}

TEST(JsonText, KeyedArrayMembersOnlyWhenAllowed) {
    const std::string keyed = R"({"p":{"x":[{"k":"1"},"y":{"k":"3"},"s"]}})";
    EXPECT_FALSE(isJsonText(keyed));
    EXPECT_TRUE(isJsonText(keyed, nullptr, KeyedArrayMembers::Allowed));
    EXPECT_FALSE(isJsonText(R"({"p":["y":]})", nullptr, KeyedArrayMembers::Allowed));
    EXPECT_FALSE(isJsonText("{\"p\":[\"y\":\"\x1b\"]}", nullptr, KeyedArrayMembers::Allowed));
}

}  // namespace
