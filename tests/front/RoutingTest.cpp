// Route selection by URI and the router's hand-over to the chosen receiver.
#include <gtest/gtest.h>

#include <string>

#include "front/MessageRouter.h"
#include "front/ResourcesStorage.h"
#include "service_proxy/ServiceProxy.h"
#include "websocket/WebSocketManager.h"

namespace {

using Route = MessageRouter::Route;

struct RouteCase {
    const char* uri;
    Route expected;
};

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

TEST(MessageRouterTest, RouteOfFollowsTheSubstringRule) {
    for (const RouteCase& row : kRouteCases) {
        EXPECT_EQ(MessageRouter::routeOf(row.uri), row.expected) << row.uri;
    }
}

TEST(MessageRouterTest, SelectReceiverReturnsTheProcessWideReceivers) {
    EXPECT_EQ(&MessageRouter::selectReceiver("/x/y.svc"),
              static_cast<MessageReceiver*>(&ServiceProxy::getInstance()));
    EXPECT_EQ(&MessageRouter::selectReceiver("/x/y.ws"),
              static_cast<MessageReceiver*>(&WebSocketManager::getInstance()));
    EXPECT_EQ(&MessageRouter::selectReceiver("/x/y.html"),
              static_cast<MessageReceiver*>(&ResourcesStorage::getInstance()));
}

TEST(MessageRouterTest, RouteHandsTheCodingAndTheRequestToTheReceiver) {
    ResourcesStorage& storage = ResourcesStorage::getInstance();
    storage.setDocumentRoot("/srv/root/");
    storage.responseCoding = 0;

    MessageRouter router(7);
    MessagePtr reply = router.route("a=1", "/dir/page.html", nullptr);

    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->getType(), Message::ServeFile);
    EXPECT_EQ(reply->getContent(), "/srv/root\\dir\\page.html");
    EXPECT_EQ(storage.responseCoding.load(), 7);
}

TEST(MessageRouterTest, RouteFollowsTheRouteDecidedBeforeScreening) {
    ResourcesStorage& storage = ResourcesStorage::getInstance();
    storage.setDocumentRoot("/srv/root/");
    // The decision made once for the request is the one that counts, not a second look at the URI.
    MessageRouter router(1);
    MessagePtr reply = router.route(Route::Resources, "", "/x/y.svc", nullptr);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->getType(), Message::ServeFile);
    EXPECT_EQ(reply->getContent(), "/srv/root\\x\\y.svc");
}

}  // namespace
