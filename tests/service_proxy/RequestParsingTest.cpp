// What ServiceProxy takes from a request: the catalogue key from the URI and the parameter map from the
// query string and body.
#include <gtest/gtest.h>

#include "service_proxy/ServiceProxy.h"

namespace {

// Tables of inputs and expected results run against two static functions of ServiceProxy, with no
// functor, context or bus involved. An empty key means that the URI did not match: it needs a
// slash with ".svc" somewhere after it, so "/init.svc" gives "init" while "init.svc" gives
// nothing. Text after ".svc" is ignored, as "/x/a.svcb" shows.
TEST(KeyFromUri, TakesTheLastTwoSegmentsBeforeSvc) {
    struct Case {
        std::string uri;
        std::string expected;
    } cases[] = {
        {"/UpdateServiceProxySkeleton/init.svc", "UpdateServiceProxySkeleton/init"},
        {"/ux/app/UpdateServiceProxySkeleton/checkForUpdates.svc",
         "UpdateServiceProxySkeleton/checkForUpdates"},
        {"UpdateServiceProxySkeleton/init.svc", "UpdateServiceProxySkeleton/init"},
        {"/init.svc", "init"},
        {"/a.svc/b.svc", "a.svc/b"},
        {"/x/a.svcb", "x/a"},
        {"/UpdateServiceProxySkeleton/init", ""},
        {"init.svc", ""},
        {"", ""},
        {"/UpdateServiceProxySkeleton/allEvents.ws", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ServiceProxy::keyFromUri(c.uri), c.expected) << "uri: " << c.uri;
    }
}

// Splitting comes before decoding, so the "%26" in "a+b%26c%3D" ends up as a "&" inside the value.
// Values are looked up without regard to case but stored under the name as written, which is why
// "Name=1&name=2" gives both names "1". A trailing "&" leaves an empty piece and so an entry with
// an empty name.
TEST(ParseParameters, SplitsDecodesAndKeepsTheFirstOccurrence) {
    struct Case {
        const char* what;
        std::string text;
        ParameterMap expected;
    } cases[] = {
        {"empty text", "", {}},
        {"two pairs", "uiSessionId=ux&updateId=7", {{"uiSessionId", "ux"}, {"updateId", "7"}}},
        {"decoded value", "domId=a+b%26c%3D", {{"domId", "a b&c="}}},
        {"first occurrence wins", "a=first+one&a=second", {{"a", "first one"}}},
        {"case-differing names both get the first value", "Name=1&name=2", {{"Name", "1"}, {"name", "1"}}},
        {"piece without =", "flag", {{"flag", ""}}},
        {"piece without = takes a later value of its name", "flag&flag=on", {{"flag", "on"}}},
        {"empty value", "a=&b=2", {{"a", ""}, {"b", "2"}}},
        {"value holding =", "a=x=y", {{"a", "x=y"}}},
        {"query and empty body joined by &", "a=1&", {{"a", "1"}, {"", ""}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ServiceProxy::parseParameters(c.text), c.expected) << c.what;
    }
}

}  // namespace
