// Route selection by URI, and the router's hand-over to the receiver registered for the route (and its
// answer when none is).
#include <gtest/gtest.h>

#include <future>
#include <iterator>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "FrontFixture.h"
#include "front/MessageRouter.h"
#include "front/ResourcesStorage.h"
#include "request/ReceiverRegistry.h"
#include "service_proxy/ServiceProxy.h"
#include "websocket/WebSocketManager.h"

namespace {

using Route = MessageRouter::Route;
using webtest::ScopedReceiver;

// Checks the choice of a Route from the URI text apart from the delivery to whatever receiver the
// registry holds for that Route. One table of URIs drives both, so a new row is tested for the
// choice and for the delivery. RecordingReceiver takes the place of the real receivers and keeps
// what it was given, while ScopedReceiver sets what a route holds, null included. The registry is
// one instance shared by the tests, so each test registers what it needs before it routes.
struct RouteCase {
    const char* uri;
    Route expected;
};

// ".svc" is decisive wherever it stands: "/a.ws/b.svc" goes to ServiceProxy although ".ws" comes
// first in it. ".ws" counts only without ".svc", and a URI with neither, the empty one included,
// falls to Resources.
const RouteCase kRouteCases[] = {
    {"/UpdateServiceProxySkeleton/checkForUpdates.svc", Route::ServiceProxy},
    {"/UpdateServiceProxySkeleton/allEvents.ws", Route::WebSocket},
    {"/index.html", Route::Resources},
    {"/ux/index.html", Route::Resources},
    {"", Route::Resources},
    {"/a.svc/b.ws", Route::ServiceProxy},
    {"/a.ws/b.svc", Route::ServiceProxy},
    {"/a.ws/more", Route::WebSocket},  // further path segment after ".ws"
    {"/a.wsx", Route::WebSocket},      // a longer extension still holds ".ws"
    {"/a.svcx", Route::ServiceProxy},  // plain substring test
    {"/A.SVC", Route::Resources},      // case-sensitive
    {"/A.WS", Route::Resources},
    {"/svc", Route::Resources},  // no dot
    {"/a.sv", Route::Resources},
};

// Keeps what reached it and answers with its own name, so a reply shows which receiver made it.
class RecordingReceiver : public MessageReceiver {
  public:
    explicit RecordingReceiver(std::string name) : name(std::move(name)) {}
    MessagePtr handle(std::string parameters, std::string uri, MessageSenderPtr, int32_t coding) override {
        calls.push_back(parameters + " " + uri + " coding " + std::to_string(coding));
        return std::make_shared<Message>(Message::HtmlReply, name);
    }
    void serverStarting() override { hooks.push_back("starting"); }
    void serverStopping() override { hooks.push_back("stopping"); }

    std::string name;
    std::vector<std::string> calls;
    std::vector<std::string> hooks;
};

TEST(MessageRouterTest, RouteOfFollowsTheSubstringRule) {
    for (const RouteCase& row : kRouteCases) {
        EXPECT_EQ(MessageRouter::routeOf(row.uri), row.expected) << row.uri;
    }
}

TEST(MessageRouterTest, TheStartRegistrationsPutTheProcessWideReceiversInTheirRoutes) {
    webtest::registerRouteReceivers();
    // Compared by address: the route must hold the single shared instance, not just an object of
    // the same type.
    EXPECT_EQ(MessageRouter::selectReceiver("/x/y.svc"),
              static_cast<MessageReceiver*>(&ServiceProxy::getInstance()));
    EXPECT_EQ(MessageRouter::selectReceiver("/x/y.ws"),
              static_cast<MessageReceiver*>(&WebSocketManager::getInstance()));
    EXPECT_EQ(MessageRouter::selectReceiver("/x/y.html"),
              static_cast<MessageReceiver*>(&ResourcesStorage::getInstance()));
}

TEST(MessageRouterTest, EachRouteGoesToTheReceiverRegisteredForItAndNoOther) {
    RecordingReceiver calls("calls"), sockets("sockets"), files("files");
    // Declared after the receivers they point to, so they are destroyed first and no registration
    // made here outlives its receiver.
    ScopedReceiver a(Route::ServiceProxy, &calls), b(Route::WebSocket, &sockets), c(Route::Resources, &files);

    MessageRouter router(7);
    for (const RouteCase& row : kRouteCases) {
        const RecordingReceiver& expected = row.expected == Route::ServiceProxy ? calls
                                            : row.expected == Route::WebSocket  ? sockets
                                                                                : files;
        MessagePtr reply = router.route("p=1", row.uri, nullptr);
        ASSERT_NE(reply, nullptr) << row.uri;
        EXPECT_EQ(reply->getContent(), expected.name) << row.uri;
        // Must stop the test on failure, because back() on an empty vector is undefined.
        ASSERT_FALSE(expected.calls.empty()) << row.uri;
        // The request as it came, with the router's coding in the call.
        EXPECT_EQ(expected.calls.back(), std::string("p=1 ") + row.uri + " coding 7");
    }
    // Each row accounts for one call to its expected receiver, so the 14 rows must add up to 14; a
    // request also handed to a second receiver would raise the sum.
    EXPECT_EQ(calls.calls.size() + sockets.calls.size() + files.calls.size(), std::size(kRouteCases));
}

// Answers each call with the coding it came with, read once both calls are inside: a coding kept in the
// receiver between the router's hand-over and the reply would be the other call's for one of them.
class CodingEcho : public MessageReceiver {
  public:
    MessagePtr handle(std::string, std::string, MessageSenderPtr, int32_t coding) override {
        bothInside.arrive_and_wait();
        return std::make_shared<Message>(Message::HtmlReply, std::to_string(coding));
    }
    std::latch bothInside{2};
};

TEST(MessageRouterTest, TwoCallsAtOnceEachCarryTheirOwnCoding) {
    CodingEcho echo;
    ScopedReceiver route(Route::ServiceProxy, &echo);
    auto call = [](int32_t coding) {
        return MessageRouter(coding).route("", "/K/a.svc", nullptr)->getContent();
    };
    std::future<std::string> xml = std::async(std::launch::async, call, 0);
    std::future<std::string> json = std::async(std::launch::async, call, 1);
    EXPECT_EQ(xml.get(), "0");
    EXPECT_EQ(json.get(), "1");
}

TEST(MessageRouterTest, ARouteWithoutAReceiverIsAnsweredByTheNoReceiverError) {
    RecordingReceiver files("files");
    ScopedReceiver none(Route::ServiceProxy, nullptr), other(Route::Resources, &files);

    MessageRouter router(1);
    EXPECT_EQ(MessageRouter::selectReceiver("/K/init.svc"), nullptr);
    try {
        router.route("", "/K/init.svc", nullptr);
        // Reached only if route returns normally; without it a missing exception would let the
        // test pass.
        ADD_FAILURE() << "a service call without a receiver was routed";
    } catch (const std::runtime_error& error) {
        // std::runtime_error is a broad type, so the text is what ties the exception to the
        // missing receiver.
        EXPECT_STREQ(error.what(), MessageRouter::kNoReceiverText);
    }
    // The other routes are served as before.
    EXPECT_EQ(router.route("", "/page.html", nullptr)->getContent(), "files");
}

TEST(MessageRouterTest, RouteFollowsTheRouteDecidedBeforeScreening) {
    webtest::registerRouteReceivers();
    ResourcesStorage& storage = ResourcesStorage::getInstance();
    // The storage is shared by the whole process, so the root is set here rather than taken from
    // whichever test ran before.
    storage.setDocumentRoot("/srv/root/");
    // The decision made once for the request is the one that counts, not a second look at the URI.
    MessageRouter router(1);
    // routeOf would send this URI to ServiceProxy because of its ".svc"; a ServeFile reply
    // therefore proves that the Route passed in was used.
    MessagePtr reply = router.route(Route::Resources, "", "/x/y.svc", nullptr);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->getType(), Message::ServeFile);
    EXPECT_EQ(reply->getContent(), "/srv/root\\x\\y.svc");
}

TEST(ReceiverRegistryTest, StartAndStopReachTheReceiverOfEachRouteAndSkipAnEmptyRoute) {
    RecordingReceiver calls("calls"), files("files");
    ScopedReceiver a(Route::ServiceProxy, &calls), b(Route::WebSocket, nullptr), c(Route::Resources, &files);

    ReceiverRegistry::getInstance().serverStarting();
    ReceiverRegistry::getInstance().serverStopping();
    // Comparing whole vectors checks the order and also that neither hook ran twice.
    const std::vector<std::string> both{"starting", "stopping"};
    EXPECT_EQ(calls.hooks, both);
    EXPECT_EQ(files.hooks, both);
}

TEST(ReceiverRegistryTest, ALaterRegistrationReplacesTheEarlierOne) {
    RecordingReceiver first("first"), second("second");
    ScopedReceiver a(Route::WebSocket, &first);
    // Registers directly while the first registration is still in force, so the route has to
    // change hands without being cleared in between.
    ReceiverRegistry::getInstance().registerReceiver(Route::WebSocket, &second);
    EXPECT_EQ(ReceiverRegistry::getInstance().receiverOf(Route::WebSocket), &second);
}

}  // namespace
