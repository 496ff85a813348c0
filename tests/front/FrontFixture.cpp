// Test receivers and the started front shared by the socket tests.
#include "FrontFixture.h"

#include <unistd.h>

#include <memory>
#include <stdexcept>

#include "front/ResourcesStorage.h"
#include "service_proxy/ServiceProxy.h"
#include "service_proxy/UIContextHolder.h"
#include "websocket/WebSocketListener.h"
#include "websocket/WebSocketListenerFactory.h"
#include "websocket/WebSocketManager.h"

namespace webtest {
namespace {

// Supplies canned service functors, UI contexts and web socket factories, and starts either an
// in-process server or an agent program for a whole suite. A service request reaches a functor
// through its route's receiver, and its sessionId picks the context that fixes the reply format.
// The receivers are process-wide, so they are filled before a server starts and stay registered
// after it stops.
class EchoFunctor : public Functor {
  public:
    std::string execute(ParameterMap parameters, std::string, std::string) override {
        std::string reply = "<echo>";
        for (const auto& [name, value] : parameters) reply += "<p>" + name + "=" + value + "</p>";
        return reply + "</echo>";
    }
};

class Fail300Functor : public Functor {
  public:
    // The message length is what the error reply must announce: 300 characters give Content-Length
    // 300 in the XML case.
    std::string execute(ParameterMap, std::string, std::string) override {
        throw std::runtime_error(std::string(300, 'x'));
    }
};

class BigFunctor : public Functor {
  public:
    std::string execute(ParameterMap, std::string, std::string) override {
        // The tags take 5 + 6 = 11 bytes, so 1289 letters bring the document to exactly 1300, well
        // past the engine's 511-byte formatted write.
        return "<big>" + std::string(1300 - 11, 'b') + "</big>";
    }
};

class RawRequestFunctor : public Functor {
  public:
    std::string execute(ParameterMap, std::string, std::string request) override {
        // Joined as std::string, so a zero byte inside the request survives into the reply.
        return "<raw>" + request + "</raw>";
    }
};

class ThrowsIntFunctor : public Functor {
  public:
    // An int slips past handlers for std::exception, so the reply carries the generic text
    // "Unknown exception".
    std::string execute(ParameterMap, std::string, std::string) override { throw 42; }
};

class FixedFormatDescriptor : public UIDescriptor {
  public:
    // The format is the only thing this descriptor contributes; the overrides below are stubs that
    // satisfy the base class.
    explicit FixedFormatDescriptor(int32_t format) : UIDescriptor(nullptr) { outputFormat = format; }
    std::string getDirectory() override { return std::string(); }
    void load() override {}
    void parse(const std::string&) override {}
    std::string toXml() override { return std::string(); }
};

class PlainListener : public WebSocketListener {
  public:
    PlainListener() : WebSocketListener(false) {}
};

class PlainListenerFactory : public WebSocketListenerFactory {
  public:
    std::shared_ptr<WebSocketListener> create(const std::string&) override {
        // Each call makes a new listener, so sockets do not share one.
        return std::make_shared<PlainListener>();
    }
};

class ThrowingFactory : public WebSocketListenerFactory {
  public:
    std::shared_ptr<WebSocketListener> create(const std::string&) override {
        // This text comes back as the 14-byte body of the exception reply.
        throw std::runtime_error("factory failed");
    }
};

}  // namespace

void registerRouteReceivers() {
    ReceiverRegistry& registry = ReceiverRegistry::getInstance();
    registry.registerReceiver(RequestRoute::ServiceProxy, &ServiceProxy::getInstance());
    registry.registerReceiver(RequestRoute::WebSocket, &WebSocketManager::getInstance());
    registry.registerReceiver(RequestRoute::Resources, &ResourcesStorage::getInstance());
}

void registerTestReceivers() {
    registerRouteReceivers();
    ServiceProxy& proxy = ServiceProxy::getInstance();
    // Keys leave out the suffix of the URI: "/H4Test/echo.svc" finds "H4Test/echo".
    proxy.registerFunctor("H4Test/echo", std::make_shared<EchoFunctor>());
    proxy.registerFunctor("H4Test/fail300", std::make_shared<Fail300Functor>());
    proxy.registerFunctor("H4Test/big", std::make_shared<BigFunctor>());
    proxy.registerFunctor("H4Test/raw", std::make_shared<RawRequestFunctor>());
    proxy.registerFunctor("H4Test/throwsInt", std::make_shared<ThrowsIntFunctor>());
    UIContextHolder::getInstance().putContext(
        kXmlSession, std::make_shared<FixedFormatDescriptor>(UIDescriptor::OutputFormatXml));
    UIContextHolder::getInstance().putContext(
        kJsonSession, std::make_shared<FixedFormatDescriptor>(UIDescriptor::OutputFormatDefault));
    WebSocketManager::getInstance().registerFactory("H4Test/events",
                                                    std::make_shared<PlainListenerFactory>());
    WebSocketManager::getInstance().registerFactory("H4Test/throws", std::make_shared<ThrowingFactory>());
}

std::unique_ptr<testsupport::TemporaryFolder> makeDocumentRoot() {
    auto root = std::make_unique<testsupport::TemporaryFolder>("h4-front");
    // Tests compare these contents byte for byte, so a change here must be made in their
    // expectations too.
    root->write("index.html", "<html>front index</html>");
    root->write("ux/page.html", "<p>ux page</p>");
    return root;
}

int startOnFreePort(HTTPServer& server, bool referrerCheck, const std::filesystem::path& documentRoot) {
    const int port = freePort();
    FrontSettings settings;
    settings.referrerCheck = referrerCheck;
    // The access list shuts out every IPv4 address, then readmits two loopback ones. No result is
    // taken from start, so callers check isRunning() before they use the port.
    server.start(settings, std::to_string(port), "-0.0.0.0/0,+127.0.0.1,+127.0.1.1",
                 documentRoot.string() + "/");
    return port;
}

HTTPServer* FrontTest::server = nullptr;
std::unique_ptr<testsupport::TemporaryFolder> FrontTest::documentRoot;
int FrontTest::port = 0;

void FrontTest::SetUpTestSuite() {
    registerTestReceivers();
    documentRoot = makeDocumentRoot();
    ResourcesStorage::getInstance().setDocumentRoot(documentRoot->path().string() + "/");
    server = new HTTPServer();
    // Comes last because starting notifies the registered receivers, and requests may arrive at
    // once.
    port = startOnFreePort(*server, true, documentRoot->path());
    ASSERT_TRUE(server->isRunning());
}

void FrontTest::TearDownTestSuite() {
    // Stopping waits for the workers, so none is still serving files when the folder is given up
    // below.
    server->stop();
    delete server;
    server = nullptr;
    documentRoot.reset();
}

testsupport::TemporaryFolder* AgentSuite::documentRoot = nullptr;
testsupport::PluginAgent* AgentSuite::agent = nullptr;

void AgentSuite::startAgent(const std::vector<std::pair<std::string, std::string>>& files) {
    // Ownership passes to the static pointer; stopAgent() deletes it.
    documentRoot = makeDocumentRoot().release();
    for (const auto& [path, contents] : files) documentRoot->write(path, contents);
    // The agent of another user in some tests reads the folder too.
    std::filesystem::permissions(documentRoot->path(), std::filesystem::perms(0755));
    // Created only after the files and permissions are in place, since the agent serves this
    // folder.
    agent = new testsupport::PluginAgent(documentRoot->path());
}

void AgentSuite::stopAgent() {
    // The agent goes before the folder it serves, and the null pointers leave nothing dangling for
    // the next suite.
    delete agent;
    agent = nullptr;
    delete documentRoot;
    documentRoot = nullptr;
}

}  // namespace webtest
