// Makes the listener for one web socket request; WebSocketManager keeps one factory per name.
// Factories hold no state, so several engine workers may call create at once.
#pragma once

#include <memory>
#include <string>

class WebSocketListener;

class WebSocketListenerFactory {
  public:
    virtual std::shared_ptr<WebSocketListener> create(const std::string& path) = 0;
    virtual ~WebSocketListenerFactory() = default;
};

using WebSocketListenerFactoryPtr = std::shared_ptr<WebSocketListenerFactory>;
