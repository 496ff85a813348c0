// Test fixture for the server front over real sockets with the real engine: a temporary document root,
// receivers filled and registered the way a start does it (test functors, UI contexts, listener
// factories, the receiver of each route) and a started HTTPServer on a free port. The process-wide
// receivers are shared by every test of the binary.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "front/HTTPServer.h"
#include "request/MessageReceiver.h"
#include "request/ReceiverRegistry.h"
#include "request/RequestRoute.h"
#include "tests/support/AgentProcess.h"
#include "tests/support/HttpText.h"
#include "tests/support/LoopbackClient.h"
#include "tests/support/LoopbackSocket.h"
#include "tests/support/TemporaryFolder.h"

namespace webtest {

using loopback::connectLoopback;
using loopback::freePort;
using loopback::sendAll;
using testsupport::httpExchange;
using testsupport::readUntilClosed;
using testsupport::request;

// UI context keys ("sessionId" values) the fixture registers: replies in XML, and replies in the
// front's coding (JSON).
inline const char kXmlSession[] = "h4-xml-session";
inline const char kJsonSession[] = "h4-json-session";

// Test functors under "H4Test/<name>": "echo" answers <echo> with one <p>name=value</p> per parameter;
// "fail300" throws a std::runtime_error of 300 'x'; "big" answers a 1300-byte document; "raw" answers <raw>,
// the raw request, </raw>; "throwsInt" throws a value that is not a std::exception. Listener factories:
// "H4Test/events" (a plain listener) and "H4Test/throws" (create throws std::runtime_error("factory
// failed")).
void registerTestReceivers();

// Registers the process-wide receivers for their routes, as the plug-in's start does: ServiceProxy,
// WebSocketManager and ResourcesStorage.
void registerRouteReceivers();

// Puts a receiver (or none) in a route's place for one test and gives the route its earlier receiver
// back at the end, so the tests that share the process-wide registry do not see each other's.
class ScopedReceiver {
  public:
    ScopedReceiver(RequestRoute route, MessageReceiver* receiver)
        : route_(route), earlier_(ReceiverRegistry::getInstance().receiverOf(route)) {
        ReceiverRegistry::getInstance().registerReceiver(route, receiver);
    }
    ~ScopedReceiver() { ReceiverRegistry::getInstance().registerReceiver(route_, earlier_); }
    ScopedReceiver(const ScopedReceiver&) = delete;
    ScopedReceiver& operator=(const ScopedReceiver&) = delete;

  private:
    RequestRoute route_;
    MessageReceiver* earlier_;
};

// A temporary folder with the files index.html ("<html>front index</html>") and ux/page.html
// ("<p>ux page</p>").
std::unique_ptr<testsupport::TemporaryFolder> makeDocumentRoot();

// Starts the server on a port that was free a moment ago, with the plug-in's access list; the port.
int startOnFreePort(HTTPServer& server, bool referrerCheck, const std::filesystem::path& documentRoot);

// One agent program with this build's plug-in for a whole suite, serving makeDocumentRoot() and the
// files the suite adds (path, contents); the agent takes a port of the shared pool. A suite that adds
// files starts the agent in its own SetUpTestSuite; each test checks the agent serves and reads its port.
class AgentSuite : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { startAgent(); }
    static void TearDownTestSuite() { stopAgent(); }
    void SetUp() override {
        ASSERT_NE(agent->port(), 0) << agent->output();
        port = agent->port();
    }

    static void startAgent(const std::vector<std::pair<std::string, std::string>>& files = {});
    static void stopAgent();

    int port = 0;

    static testsupport::TemporaryFolder* documentRoot;
    static testsupport::PluginAgent* agent;
};

class FrontTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();

    static std::string referer() { return "http://127.0.0.1:" + std::to_string(port) + "/index.html"; }
    static std::string refererHeader() { return "Referer: " + referer() + "\r\n"; }

    static HTTPServer* server;
    static std::unique_ptr<testsupport::TemporaryFolder> documentRoot;
    static int port;
};

}  // namespace webtest
