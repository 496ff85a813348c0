// The component against the real configuration store and real sockets: what start wires into the
// process-wide objects, that its server front listens on the chosen port and stops listening on stop,
// a restart, the refused empty document root, and the registration record. Uses the port pool.
#include "plugin/PServerPlugin.h"

#include "AgentFixture.h"
#include "front/ResourcesStorage.h"
#include "service_proxy/ServiceProxy.h"
#include "service_proxy/UIDescriptorRegistry.h"
#include "websocket/WebSocketMessenger.h"

#include <gtest/gtest.h>

#include "RegistrationRecorder.h"
#include "tests/support/LoopbackClient.h"
#include "tests/support/LoopbackSocket.h"

#include <fstream>
#include <stdexcept>

using plugintest::AgentFixture;

namespace {

// Drives the component through start and stop inside the test process and watches it from outside:
// by connecting to its port, sending raw HTTP requests, reading the port it saved, and asking the
// process-wide objects what they hold. Configuration is written before start, since start is what
// reads it, and replies are fetched before stop closes the port. The two registration tests at the
// end need neither configuration nor sockets: one passes a recorder in place of the agent's
// callback and compares the record it receives, the other calls the create and destroy functions
// directly.
bool acceptsConnections(uint16_t port) {
    return loopback::canConnect(port);
}

// Sends one request to 127.0.0.1:port and returns everything the server wrote until it closed.
std::string exchangeOnce(uint16_t port, const std::string& request) {
    const std::string answer = testsupport::httpExchange(port, request);
    // A failed connection comes back as an empty string, just like a server that closed without
    // writing. A caller that compares the start of the reply then fails on the empty text.
    return answer == "<no connection>" ? std::string() : answer;
}

std::string get(uint16_t port, const std::string& path, const std::string& referer) {
    // The exchange reads until the server closes, so the request has to ask for that; on a
    // connection kept open the reply would have no end to wait for.
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    // An empty referer leaves the header out altogether instead of sending it without a value.
    // That is how the rows expecting "Referrer: is NULL" are produced.
    if (!referer.empty()) request += "Referer: " + referer + "\r\n";
    return exchangeOnce(port, request + "\r\n");
}

class PServerPluginTest : public AgentFixture {};

TEST_F(PServerPluginTest, StartWithAnEmptyConfigurationServesOnTheFirstPoolPortUntilStop) {
    PServerPlugin plugin;
    plugin.start();
    EXPECT_TRUE(plugin.server().isRunning());
    // 35600 unless something held it, in which case the port taken was saved as the preferred one.
    const uint16_t port =
        static_cast<uint16_t>(std::stoi(storedValue("user.conf", "PServer/PreferredPort").value_or("35600")));
    EXPECT_TRUE(acceptsConnections(port));
    EXPECT_EQ(ResourcesStorage::getInstance().getDocumentRoot(), "html_docs/");
    EXPECT_EQ(ServiceProxy::getInstance().getDefaultUIType(), "ux");
    const std::shared_ptr<UIDescriptor> descriptor =
        UIDescriptorRegistry::getInstance().createDescriptor("ux");
    ASSERT_NE(descriptor, nullptr);
    EXPECT_EQ(descriptor->getUIType(), "ux");
    // The descriptor looks for its manifest below the root resource storage serves.
    EXPECT_EQ(descriptor->getDirectory(), "html_docs/ux");

    plugin.stop();
    EXPECT_FALSE(plugin.server().isRunning());
    // A cleared running flag alone would not show that the listening socket is gone, so the port
    // itself is tried again.
    EXPECT_FALSE(acceptsConnections(port));
    EXPECT_EQ(WebSocketMessenger::getInstance().isRunning(), 0);
}

TEST_F(PServerPluginTest, SecondStartAfterStopServesAgainWithTheNewSettings) {
    // The document root begins with a dot, so the bin path goes in front of it unchanged:
    // "/opt/agent/" and "./ui" give "/opt/agent/./ui", with the "./" left in place.
    writeMachineConfig({"PServer/DefaultUIType=classic", "Directories/BinPath=/opt/agent/",
                        "PServer/DocumentRoot=./ui", "PServer/LowPort=35700", "PServer/HighPort=35710"});
    // 35705 lies inside the configured pool 35700 to 35710 and is free, so it is taken ahead of
    // the low port.
    writeUserConfig({"PServer/PreferredPort=35705"});
    PServerPlugin plugin;
    plugin.start();
    EXPECT_TRUE(acceptsConnections(35705));
    plugin.stop();

    // The same object is started a second time: the port has to be free again after stop, and the
    // messenger has to come back up with the server.
    plugin.start();
    EXPECT_TRUE(acceptsConnections(35705));
    EXPECT_EQ(WebSocketMessenger::getInstance().isRunning(), 1);
    EXPECT_EQ(ResourcesStorage::getInstance().getDocumentRoot(), "/opt/agent/./ui");
    EXPECT_EQ(ServiceProxy::getInstance().getDefaultUIType(), "classic");
    const std::shared_ptr<UIDescriptor> classic =
        UIDescriptorRegistry::getInstance().createDescriptor("classic");
    ASSERT_NE(classic, nullptr);
    EXPECT_EQ(classic->getDirectory(), "/opt/agent/./ui/classic");
    plugin.stop();
    EXPECT_FALSE(acceptsConnections(35705));
}

TEST_F(PServerPluginTest, ServerFrontGetsTheReferrerFlagAndTheDocumentRoot) {
    const std::filesystem::path root = configDirectory / "docs";
    std::filesystem::create_directories(root);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a server is asked for it.
    std::ofstream(root / "hello.txt") << "hello from the document root";
    // The text {port} stands for the port that is only known after start. Only the beginning of
    // the reply is compared, so header lines after it may vary. The third row differs from the
    // second just by the missing port, which is enough for a refusal.
    struct Case {
        std::string referrerSetting;
        std::string referer;
        std::string expectedStart;
    } cases[] = {
        {"", "", "HTTP/1.1 500 Internal Server Error\r\nReferrer: is NULL\r\n\r\n"},
        {"", "http://127.0.0.1:{port}/ux/", "HTTP/1.1 200 OK\r\n"},
        {"", "http://127.0.0.1/ux/", "HTTP/1.1 500 Internal Server Error\r\nReferrer: http://127.0.0.1/ux/"},
        {"PServer/ReferrerCheck=FALSE", "",
         "HTTP/1.1 500 Internal Server Error\r\nReferrer: is NULL\r\n\r\n"},
        {"PServer/ReferrerCheck=false", "", "HTTP/1.1 200 OK\r\n"},
    };
    for (const Case& row : cases) {
        // Without a new directory a row would inherit the preferred port saved by the row before
        // it.
        useFreshConfigDirectory();
        // The default preferred port 35600 lies outside this pool, so the search begins at 35720
        // and the result is saved, which is how the test learns the port.
        std::vector<std::string> machine{"PServer/DocumentRoot=" + root.string(), "PServer/LowPort=35720",
                                         "PServer/HighPort=35730"};
        // An empty setting is not written at all, which tests the flag's default and not an empty
        // value.
        if (!row.referrerSetting.empty()) machine.push_back(row.referrerSetting);
        writeMachineConfig(machine);
        PServerPlugin plugin;
        plugin.start();
        // A port other than 35600 is always saved.
        const std::optional<std::string> port = storedValue("user.conf", "PServer/PreferredPort");
        ASSERT_TRUE(port.has_value());
        std::string referer = row.referer;
        if (const size_t at = referer.find("{port}"); at != std::string::npos) referer.replace(at, 6, *port);
        const std::string reply = get(static_cast<uint16_t>(std::stoi(*port)), "/hello.txt", referer);
        // Stopped before the reply is compared, so the pool is free again when the next row starts
        // its own component.
        plugin.stop();
        EXPECT_EQ(reply.substr(0, row.expectedStart.size()), row.expectedStart)
            << row.referrerSetting << " / " << row.referer << ": " << reply;
        if (row.expectedStart.find("200") != std::string::npos) {
            EXPECT_NE(reply.find("hello from the document root"), std::string::npos) << reply;
        }
    }
}

TEST_F(PServerPluginTest, EmptyConfiguredDocumentRootEndsStartBeforeTheServerStarts) {
    writeMachineConfig({"PServer/DocumentRoot="});
    PServerPlugin plugin;
    // The exception from reading the document root passes out of start to the caller, and the
    // first port of the default pool must still be unused afterwards.
    EXPECT_THROW(plugin.start(), std::out_of_range);
    EXPECT_FALSE(plugin.server().isRunning());
    EXPECT_FALSE(acceptsConnections(35600));
    // Stop must also return normally after a start that ended in an exception.
    plugin.stop();
}

TEST_F(PServerPluginTest, StopWithoutAStartedEngineReturns) {
    PServerPlugin plugin;
    plugin.stop();
    EXPECT_FALSE(plugin.server().isRunning());
}

using plugintest::recordRegistration;
using plugintest::registration;
using plugintest::registrationResult;

TEST(PServerPluginRegistrationTest, RegistersOneComponentWithTheAgreedRecord) {
    HostServices services{7, 9, &recordRegistration};
    // The recorder is shared by the whole test binary and counts calls, so it is cleared before
    // the single expected call.
    registration = {};
    // The recorder answers with this value, so getting 3 back below shows that the callback's
    // result is passed through and not replaced by a fixed success code.
    registrationResult = 3;
    EXPECT_EQ(registerPServerPluginComponent(&services), 3);
    EXPECT_EQ(registration.calls, 1);
    EXPECT_EQ(registration.name, "PServerPlugin");
    EXPECT_EQ(registration.record.interfaceVersion, 1);
    EXPECT_EQ(registration.record.flags, 0);
    EXPECT_EQ(registration.record.maxInstances, 1);
    EXPECT_EQ(registration.record.createComponent, &createComponent);
    EXPECT_EQ(registration.record.destroyComponent, &destroyComponent);
}

TEST(PServerPluginRegistrationTest, CreatedComponentIsAPServerPluginAndDestroyTakesNull) {
    // The argument is a made-up address, so creation must not read through it.
    void* component = createComponent(reinterpret_cast<void*>(0x1234));
    ASSERT_NE(component, nullptr);
    // The untyped pointer is turned back into IComponent first, the type the module test also uses
    // for it. Only from there can dynamic_cast check the real class.
    EXPECT_NE(dynamic_cast<PServerPlugin*>(static_cast<IComponent*>(component)), nullptr);
    EXPECT_EQ(destroyComponent(component), 0);
    EXPECT_EQ(destroyComponent(nullptr), 0);
}

}  // namespace
