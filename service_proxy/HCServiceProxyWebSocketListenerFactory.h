// The factory registered under "UpdateServiceProxySkeleton/allEvents": one new event listener per
// connection, reliable unless the path names "StoreInterface/noReliableEvent.ws". Stateless.
#pragma once

#include <memory>
#include <string>

#include "websocket/WebSocketListenerFactory.h"

class HCServiceProxyWebSocketListenerFactory : public WebSocketListenerFactory {
  public:
    std::shared_ptr<WebSocketListener> create(const std::string& path) override;
};
