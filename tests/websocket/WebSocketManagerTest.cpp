// The manager's name rule and binding: which factory a path reaches, that the listener is bound to the
// request's Socket before run, and that every request is answered with an empty type 4 message.
#include "websocket/WebSocketManager.h"

#include <gtest/gtest.h>

#include <vector>

#include "service_proxy/HCServiceProxyWebSocketListener.h"
#include "service_proxy/HCServiceProxyWebSocketListenerFactory.h"
#include "websocket/Socket.h"
#include "websocket/WebSocketListener.h"

namespace {

// Filled by ProbeFactory and read by the tests once handle has returned; the shared pointer keeps
// the listener alive until then.
struct Seen {
    std::vector<std::string> paths;
    std::shared_ptr<WebSocketListener> lastListener;
};

// Counts onError calls, so a test can tell that the manager really ran the listener and how that
// run ended.
class ProbeListener : public WebSocketListener {
  public:
    ProbeListener() : WebSocketListener(false) {}
    void onError() override { ++errors; }
    int errors = 0;
};

class ProbeFactory : public WebSocketListenerFactory {
  public:
    explicit ProbeFactory(Seen& seen) : seen_(seen) {}
    std::shared_ptr<WebSocketListener> create(const std::string& path) override {
        seen_.paths.push_back(path);
        // Always a ProbeListener, which is what makes the static_cast in the exact-name test
        // valid.
        seen_.lastListener = std::make_shared<ProbeListener>();
        return seen_.lastListener;
    }

  private:
    // Held by reference, so the Seen must outlive the factory: each test declares it before the
    // manager that shares ownership of the factory.
    Seen& seen_;
};

TEST(WebSocketManager, NameIsThePathWithoutItsFirstCharacterUpToTheFirstDotWs) {
    // The ".ws" is matched as a substring, so "/x.wsdl" gives "x", and the first match ends the
    // name, so "/a.ws/b.ws" gives "a". A ".svc" before or after it leaves the name empty.
    struct {
        const char* path;
        const char* name;
    } cases[] = {
        {"/UpdateServiceProxySkeleton/allEvents.ws", "UpdateServiceProxySkeleton/allEvents"},
        {"/x.wsdl", "x"},
        {"/a.ws/b.ws", "a"},
        {"/a.svc.ws", ""},  // a service call: the router never sends it here
        {"/a.ws/b.svc", ""},
        {"/nothing", ""},
        {".ws", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(WebSocketManager::nameOfPath(c.path), c.name) << c.path;
}

TEST(WebSocketManager, ReachesOnlyTheFactoryRegisteredUnderTheExactName) {
    // Two records under one name show which registration is kept: only the first factory may be
    // asked.
    Seen seen, later;
    WebSocketManager manager;
    manager.registerFactory("UpdateServiceProxySkeleton/allEvents", std::make_shared<ProbeFactory>(seen));
    manager.registerFactory("UpdateServiceProxySkeleton/allEvents", std::make_shared<ProbeFactory>(later));

    // In turn: the registered name in lower case, a name never registered, and the registered name
    // one letter short.
    for (const char* path : {"/updateserviceproxyskeleton/allevents.ws", "/StoreInterface/noReliableEvent.ws",
                             "/UpdateServiceProxySkeleton/allEvent.ws"}) {
        const auto socket = std::make_shared<Socket>(0, nullptr, 1);
        const MessagePtr reply = manager.handle("", path, socket, 1);
        // A miss gets the same reply as a hit, so only the factory's record tells them apart.
        EXPECT_EQ(reply->getType(), Message::WebSocketServed) << path;
        EXPECT_EQ(reply->getContent(), "") << path;
    }
    EXPECT_TRUE(seen.paths.empty());

    const auto socket = std::make_shared<Socket>(0, nullptr, 1);
    const MessagePtr reply = manager.handle("a=1", "/UpdateServiceProxySkeleton/allEvents.ws", socket, 1);
    EXPECT_EQ(reply->getType(), Message::WebSocketServed);
    // The factory receives the whole path, slash and ".ws" included, not the name it was looked up
    // by.
    EXPECT_EQ(seen.paths, std::vector<std::string>{"/UpdateServiceProxySkeleton/allEvents.ws"});
    EXPECT_TRUE(later.paths.empty());
    // Bound to this request's Socket; run found no connection and took its error path.
    ASSERT_NE(seen.lastListener, nullptr);
    EXPECT_EQ(seen.lastListener->getSender(), socket);
    EXPECT_EQ(static_cast<ProbeListener&>(*seen.lastListener).errors, 1);
}

// The path does match the registered "a", so the sender's type alone stops the request, and it
// does so before a listener is created.
TEST(WebSocketManager, ASenderThatIsNotASocketIsNotRun) {
    Seen seen;
    WebSocketManager manager;
    manager.registerFactory("a", std::make_shared<ProbeFactory>(seen));
    const MessagePtr reply = manager.handle("", "/a.ws", std::make_shared<MessageSender>(), 1);
    EXPECT_EQ(reply->getType(), Message::WebSocketServed);
    EXPECT_TRUE(seen.paths.empty());
}

TEST(HCServiceProxyWebSocketListenerFactory, ReliableUnlessThePathNamesTheUnreliableEndpoint) {
    HCServiceProxyWebSocketListenerFactory factory;
    struct {
        const char* path;
        bool reliable;
    } cases[] = {
        {"/UpdateServiceProxySkeleton/allEvents.ws", true},
        {"/StoreInterface/noReliableEvent.ws", false},
        {"/x/StoreInterface/noReliableEvent.wsdl", false},
        {"/storeinterface/noreliableevent.ws", true},
    };
    // The endpoint is matched case-sensitively and anywhere in the path: a leading "/x" or a
    // trailing "dl" still gives an unreliable listener, lower case a reliable one.
    for (const auto& c : cases) {
        const auto listener = factory.create(c.path);
        // Also fails on a null listener, ending the test before the next line would dereference
        // it.
        ASSERT_NE(dynamic_cast<HCServiceProxyWebSocketListener*>(listener.get()), nullptr);
        EXPECT_EQ(listener->isReliable(), c.reliable) << c.path;
    }
}

}  // namespace
