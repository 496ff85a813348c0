// The catalogue the plug-in registers, served end to end: pserver-agent runs the real plug-in and the
// sample update service, and every catalogue key is called as a ".svc" request whose parameters fill
// every placeholder of the key's template. Each call must come back with the service's own answer for
// that operation, so a row whose topic, operation or document the service does not know fails here.
// Also the catalogue's lookup rules. The agent takes a port of the pool (ctest's port_pool lock).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "service_proxy/HCServiceProxyConfig.h"
#include "service_proxy/HCServiceProxyConfigNotFoundException.h"
#include "tests/support/AgentProcess.h"
#include "tests/support/HttpText.h"
#include "tests/support/LoopbackClient.h"

namespace {

const std::string kKeyPrefix = "UpdateServiceProxySkeleton/";

using testsupport::HttpReply;

// Status 0 when no reply came within 20 seconds (the plug-in would wait far longer for a service that
// never answers).
HttpReply post(int port, const std::string& path, const std::string& body) {
    return testsupport::httpPost(port, path, body, std::chrono::seconds(20));
}

// The value of a JSON string member, or nothing: the replies are small and flat enough for this.
std::optional<std::string> jsonText(const std::string& json, const std::string& name) {
    std::smatch match;
    if (!std::regex_search(json, match, std::regex("\"" + name + "\"\\s*:\\s*\"([^\"]*)\"")))
        return std::nullopt;
    return match[1].str();
}

// The names of the template's placeholders, in order.
std::vector<std::string> placeholders(const std::string& xmlTemplate) {
    std::vector<std::string> names;
    const std::regex placeholder(R"(\{([^{}]+)\})");
    for (std::sregex_iterator match(xmlTemplate.begin(), xmlTemplate.end(), placeholder), end; match != end;
         ++match) {
        names.push_back((*match)[1].str());
    }
    return names;
}

class CatalogueEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_NE(port, 0) << agent.output(); }

    void TearDown() override { EXPECT_EQ(agent.stop(), 0) << agent.output(); }

    // A call of the catalogue key with every placeholder of its template given a value.
    HttpReply callKey(const std::string& key, const std::map<std::string, std::string>& values) {
        std::string body;
        for (const std::string& name : placeholders(HCServiceProxyConfig().getEntry(key).xmlTemplate)) {
            const auto value = values.find(name);
            EXPECT_NE(value, values.end()) << key << ": no value for the placeholder " << name;
            body += (body.empty() ? "" : "&") + name + "=" + (value == values.end() ? "" : value->second);
        }
        return post(port, "/" + key + ".svc", body);
    }

    testsupport::PluginAgent agent{SOURCE_HTML_DOCS};
    int port = agent.port();
};

TEST_F(CatalogueEndToEnd, EveryRegisteredKeyReachesTheServiceWithADocumentItTakes) {
    const std::vector<std::string> keys = HCServiceProxyConfig().getKeys();
    ASSERT_FALSE(keys.empty());
    for (const std::string& key : keys) {
        SCOPED_TRACE(key);
        // A session of its own for each call, so that quit ends no other call's session.
        const HttpReply init = callKey(kKeyPrefix + "init", {{"domId", "catalogue"}});
        ASSERT_EQ(init.status, 200) << init.body;
        const std::optional<std::string> session = jsonText(init.body, "uisessionid");
        ASSERT_TRUE(session && !session->empty()) << init.body;

        const HttpReply reply = callKey(key, {
                                                 {"domId", "catalogue"},
                                                 {"uiSessionId", *session},
                                                 {"accepted", "true"},
                                                 {"updateId", "ORV-2026-1115"},
                                                 {"from", "0"},
                                                 {"count", "10"},
                                                 {"filter", "all"},
                                                 {"sort", "newest"},
                                                 {"key", "autoCheck"},
                                                 {"value", "true"},
                                                 {"uimode", "visible"},
                                                 {"target", "download"},
                                             });
        if (reply.status == 0) {
            ADD_FAILURE() << "no reply within 20 seconds";
            continue;
        }
        // The service's own status: not the proxy's -13 for a missing answer, not the service's refusal
        // of an unknown operation (8) or of a document it does not expect (6). Other refusals depend on
        // the service's state (no check has found the update yet, no check runs).
        const std::optional<std::string> code = jsonText(reply.body, "statuscode");
        ASSERT_TRUE(code.has_value()) << reply.body;
        EXPECT_NE(*code, "-13") << reply.body;
        EXPECT_NE(*code, "6") << reply.body;
        EXPECT_NE(*code, "8") << reply.body;
        EXPECT_EQ(reply.status, *code == "0" ? 200 : 500) << reply.body;
        EXPECT_NE(reply.body.find("\"response\""), std::string::npos) << reply.body;
    }
}

TEST(Catalogue, KeysNameTheirOperationsInByteOrder) {
    const HCServiceProxyConfig config;
    const std::vector<std::string> keys = config.getKeys();
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    EXPECT_EQ(std::adjacent_find(keys.begin(), keys.end()), keys.end());
    for (const std::string& key : keys) {
        const HCServiceProxyConfigEntry entry = config.getEntry(key);
        EXPECT_EQ(key, kKeyPrefix + entry.operation);
        EXPECT_EQ(entry.functorClass, "HCServiceProxyFunctor") << key;
    }
}

TEST(Catalogue, UnknownKeyThrowsWithTheKey) {
    const HCServiceProxyConfig config;
    // The web socket name looks like a key but is none; keys compare exactly.
    for (const std::string key : {"UpdateServiceProxySkeleton/allEvents", "updateserviceproxyskeleton/init",
                                  "UpdateServiceProxySkeleton/init.svc", ""}) {
        try {
            config.getEntry(key);
            ADD_FAILURE() << "found " << key;
        } catch (const HCServiceProxyConfigNotFoundException& missing) {
            EXPECT_EQ(missing.getKey(), key);
            EXPECT_EQ(std::string(missing.what()), "Configuration Key (" + key + ") not found!");
        }
    }
}

}  // namespace
