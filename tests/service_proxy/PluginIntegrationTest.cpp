// Service calls through the real plug-in over real sockets: this process plays the agent (libagenthost,
// the built module loaded with dlopen and started through PF_initPlugin, its settings in a temporary
// configuration folder) and the update service (a responder on the bus), and posts ".svc" requests to
// the plug-in's server on 127.0.0.1 with a loopback Referer. The server takes a port of the pool.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>

#include "ConfigurationManager.h"
#include "HostServices.h"
#include "IComponent.h"
#include "Logger.h"
#include "MessageDispatcher.h"
#include "TestResponder.h"
#include "tests/support/HttpText.h"
#include "tests/support/LoopbackClient.h"
#include "tests/support/TemporaryFolder.h"

namespace {

using servicetest::TestResponder;

// Drives the plug-in through its whole life in each test: startPlugin loads the module, takes the
// component registration it hands back, and starts the component; call then posts to its port, the
// plug-in puts a message on the bus, and the responder's answer returns as the HTTP reply.
// Settings must be in place before the module starts. TearDown undoes the steps in reverse, and
// whatever may still use the module's code has to be gone before it is unloaded.
const char* const pluginPath = PSERVER_PLUGIN_PATH;

// Lives outside the fixture because the host callback is a plain function that receives no pointer
// to the test.
std::optional<ComponentRegistration> registered;

// Copies the registration, so TearDown can still use its destroyComponent whatever becomes of the
// module's own structure.
int32_t recordRegistration(const char*, ComponentRegistration* registration) {
    registered = *registration;
    return 0;
}

using testsupport::HttpReply;

HttpReply post(uint16_t port, const std::string& path, const std::string& body) {
    return testsupport::httpPost(port, path, body, std::chrono::seconds(30));
}

// GoogleTest builds a new fixture object for each test, so the pointers start null and tell
// TearDown how far the start got.
class PluginIntegration : public ::testing::Test {
  protected:
    void SetUp() override {
        folder.emplace("pserver-service");
        root = folder->path();
        std::filesystem::create_directories(root / "conf");
        std::filesystem::create_directories(root / "log");
        std::filesystem::create_directories(root / "docs" / "ux");

        // Both folders are redirected before the configuration is first fetched here and before
        // the module loads, so its logs and settings stay in the temporary folder.
        Logger::setLogDirectory((root / "log").string());
        ConfigurationManager::setConfigDirectory((root / "conf").string());
        ConfigurationManager* machine = ConfigurationManager::getDefaultInstance(MachineScope);
        // The path has no trailing slash of its own, so one is added. The UI type "ux" names the
        // folder created above, the one that may receive a manifest.
        machine->setOverride("PServer/DocumentRoot", (root / "docs").string() + "/");
        machine->setOverride("PServer/DefaultUIType", "ux");
    }

    // Loads and starts the plug-in. Without a manifest the UI keeps the engine's reply coding (JSON).
    void startPlugin(const std::string& manifest = "") {
        if (!manifest.empty()) {
            // The unnamed stream is destroyed at the end of this statement, which flushes and
            // closes the manifest before the plug-in can read it.
            std::ofstream(root / "docs" / "ux" / "UXManifest.xml") << manifest;
        }
        // RTLD_NOW resolves function symbols at once, so a missing one fails here with a dlerror
        // text and not in the middle of a call.
        module = dlopen(pluginPath, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(module, nullptr) << dlerror();
        auto entry = reinterpret_cast<PluginInitFunction>(dlsym(module, "PF_initPlugin"));
        ASSERT_NE(entry, nullptr);
        HostServices services{1, 0, &recordRegistration};
        // The module must register its component during this call, since the registration is used
        // right afterwards.
        exitFunction = entry(&services);
        ASSERT_NE(exitFunction, nullptr);
        ASSERT_TRUE(registered);
        component = static_cast<IComponent*>(registered->createComponent(nullptr));
        ASSERT_NE(component, nullptr);
        component->initialize();
        component->start();
        // Set only once start has returned, so TearDown never stops a component that did not
        // start.
        started = true;

        // The chosen port is written back unless it is the pool's first port.
        std::string preferred = "35600";
        ConfigurationManager::getDefaultInstance(UserScope)->readValue("PServer/PreferredPort", preferred);
        port = static_cast<uint16_t>(std::stoi(preferred));
    }

    // Runs even when an assertion in startPlugin failed, hence the null checks on each stage.
    void TearDown() override {
        if (component != nullptr) {
            if (started) component->stop();
            component->finalize();
            registered->destroyComponent(component);
        }
        if (exitFunction != nullptr) exitFunction();
        // Comes before dlclose, because a message still in delivery may run code of the module.
        MessageDispatcher::getInstance()->drain(5000);
        // The requests it keeps hold payloads made by the module's code, so they go before the module.
        responder.reset();
        if (module != nullptr) dlclose(module);
        folder.reset();
    }

    HttpReply call(const std::string& path, const std::string& body) { return post(port, path, body); }

    std::optional<testsupport::TemporaryFolder> folder;
    std::filesystem::path root;
    void* module = nullptr;
    PluginExitFunction exitFunction = nullptr;
    IComponent* component = nullptr;
    bool started = false;
    uint16_t port = 0;
    // Built with the fixture, so it exists before the plug-in starts; the optional lets TearDown
    // destroy it earlier than the fixture's own destructor would.
    std::optional<TestResponder> responder{std::in_place};
};

const std::string statusXml =
    "<Response><Status><statusCode>4</statusCode><statusMessage>Busy</statusMessage></Status></Response>";
// The conversion puts names in lower case and keeps numbers as strings: <statusCode>4</statusCode>
// becomes "statuscode":"4".
const std::string statusJson = R"({"response":{"status":{"statuscode":"4","statusmessage":"Busy"}}})";

TEST_F(PluginIntegration, ReplyTypesBecomeStatusAndConvertedBody) {
    // A failed ASSERT leaves only startPlugin itself; this wrapper ends the test as well.
    ASSERT_NO_FATAL_FAILURE(startPlugin());
    struct Case {
        std::string replyType;
        int status;
        std::string body;
    } cases[] = {
        {"SUCCESS", 200, statusJson},
        {"ERROR", 500, statusJson},
        {"CRITICAL", 500, statusJson},
        // Not a reply type the proxy knows: an empty reply, converted like any other.
        {"PROGRESS", 200, "{}"},
    };
    for (const Case& c : cases) {
        responder->answerAlways(c.replyType, statusXml);
        const HttpReply reply =
            call("/ux/UpdateServiceProxySkeleton/checkForUpdates.svc", "uiSessionId=abc+1");
        EXPECT_EQ(reply.status, c.status) << c.replyType;
        EXPECT_EQ(reply.body, c.body) << c.replyType;
    }
    ASSERT_FALSE(responder->requests().empty());
    const LocalMessage& request = *responder->requests().back();
    EXPECT_EQ(request.getTargetTopic(),
              "target:/OrvikUpdater/UpdateServiceProxySkeleton/v0_7/checkForUpdates");
    // The form body's "abc+1" arrives as "abc 1", since a plus sign stands for a space in form
    // encoding.
    EXPECT_EQ(servicetest::requestXml(request),
              "<checkForUpdates><uisessionId>abc 1</uisessionId></checkForUpdates>");
}

TEST_F(PluginIntegration, UnknownKeyAndUnknownSessionAreAnsweredWithoutTheService) {
    ASSERT_NO_FATAL_FAILURE(startPlugin());
    const HttpReply unknownKey = call("/UpdateServiceProxySkeleton/allEvents.svc", "");
    EXPECT_EQ(unknownKey.status, 200);
    EXPECT_EQ(unknownKey.body, "Not implemented");

    const HttpReply unknownSession = call("/UpdateServiceProxySkeleton/getUIState.svc", "sessionId=nobody");
    EXPECT_EQ(unknownSession.status, 500);
    EXPECT_EQ(unknownSession.body, R"({"http":{"error":"Unknown or expired session"}})");

    // The default UI type's context exists now, and its name is a session the proxy accepts.
    responder->answerAlways("SUCCESS", "<Response><ok/></Response>");
    const HttpReply accepted = call("/UpdateServiceProxySkeleton/getUIState.svc", "sessionId=ux");
    EXPECT_EQ(accepted.status, 200);
    EXPECT_EQ(accepted.body, R"({"response":{"ok":{}}})");
    // The one request is the accepted call, so neither of the refused calls reached the service.
    EXPECT_EQ(responder->requests().size(), 1u);
}

TEST_F(PluginIntegration, ConcurrentCallsOfOneOperationGetTheirOwnReplies) {
    ASSERT_NO_FATAL_FAILURE(startPlugin());
    responder->holdAll();
    // The async policy forces a thread of its own; a deferred call would start only at get(),
    // after the answers below.
    auto first = std::async(std::launch::async, [this] {
        return call("/UpdateServiceProxySkeleton/getItemStatus.svc", "updateId=first");
    });
    auto second = std::async(std::launch::async, [this] {
        return call("/UpdateServiceProxySkeleton/getItemStatus.svc", "updateId=second");
    });
    // Kept and asserted only after the answers are sent: returning here would make the futures'
    // destructors wait for calls still unanswered.
    const bool bothArrived = responder->waitForRequests(2);
    // Answer in the reverse order of arrival, each with the id its request carried.
    auto requests = responder->requests();
    for (auto request = requests.rbegin(); request != requests.rend(); ++request) {
        const std::string xml = servicetest::requestXml(**request);
        const auto start = xml.find("<updateItemId>");
        const auto end = xml.find("</updateItemId>");
        // 14 is the length of "<updateItemId>". With the tag at 0 and "first" behind it, the end
        // tag is at 19, so 19 - 0 - 14 takes 5 characters.
        const std::string id = start == std::string::npos ? "" : xml.substr(start + 14, end - start - 14);
        TestResponder::reply(
            **request, {"SUCCESS", servicetest::xmlPayload("<Response><id>" + id + "</id></Response>")});
    }
    ASSERT_TRUE(bothArrived);
    const HttpReply firstReply = first.get();
    const HttpReply secondReply = second.get();
    EXPECT_EQ(firstReply.status, 200);
    EXPECT_EQ(firstReply.body, R"({"response":{"id":"first"}})");
    EXPECT_EQ(secondReply.status, 200);
    EXPECT_EQ(secondReply.body, R"({"response":{"id":"second"}})");
}

TEST_F(PluginIntegration, ManifestAskingForXmlGetsTheServiceXmlUnchanged) {
    ASSERT_NO_FATAL_FAILURE(
        startPlugin("<UbrixUIDescriptor><UIType>ux</UIType><OutputFormat>0</OutputFormat>"
                    "</UbrixUIDescriptor>"));
    // The status still follows the reply type; only the conversion of the body is switched off by
    // the manifest.
    for (const auto& [replyType, status] : {std::pair<std::string, int>{"SUCCESS", 200}, {"ERROR", 500}}) {
        responder->answerAlways(replyType, statusXml);
        const HttpReply reply = call("/UpdateServiceProxySkeleton/getStatusContent.svc", "uiSessionId=1");
        EXPECT_EQ(reply.status, status) << replyType;
        EXPECT_EQ(reply.body, statusXml) << replyType;
    }
}

}  // namespace
