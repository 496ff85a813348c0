// The session record's XML form.
#include <gtest/gtest.h>

#include "service_proxy/UbrixSessionProperties.h"

namespace {

// Compares the whole XML text of a session record, once with its defaults and once filled, so a
// change in element order, escaping or number form shows as a failure.
TEST(UbrixSessionProperties, NewRecord) {
    UbrixSessionProperties properties;
    EXPECT_EQ(properties.toXml(),
              "<UbrixSessionProperties><localeCode></localeCode><connected>0</connected>"
              "<identified>0</identified><userEmail></userEmail><userName></userName>"
              "<selfUpdateBehavior>0</selfUpdateBehavior></UbrixSessionProperties>");
}

TEST(UbrixSessionProperties, FilledRecordWithEscapedTexts) {
    UbrixSessionProperties properties;
    properties.setLocaleCode("en_US");
    // identified keeps its default of false, so swapping the two flags in the output would be
    // noticed.
    properties.setConnected(true);
    properties.setUserEmail("a&b@example.com");
    properties.setUserName("<Ann>");
    // A negative value shows that the sign is written.
    properties.setSelfUpdateBehavior(-2);
    EXPECT_EQ(properties.toXml(),
              "<UbrixSessionProperties><localeCode>en_US</localeCode><connected>1</connected>"
              "<identified>0</identified><userEmail>a&amp;b@example.com</userEmail>"
              "<userName>&lt;Ann&gt;</userName><selfUpdateBehavior>-2</selfUpdateBehavior>"
              "</UbrixSessionProperties>");
}

}  // namespace
