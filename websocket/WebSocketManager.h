// The receiver of every ".ws" request: finds the listener factory registered under the name taken from the
// path, binds a new listener to the request's Socket and runs the connection on the calling engine worker.
// Factories are registered during start, before the engine runs; handle only reads the registry, unlocked.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "request/MessageReceiver.h"
#include "websocket/WebSocketListenerFactory.h"

class WebSocketManager : public MessageReceiver {
  public:
    // The process-wide instance, alive from library load to unload.
    static WebSocketManager& getInstance();

    WebSocketManager() = default;
    ~WebSocketManager() override = default;

    // Blocks until the web socket has ended; always answers an empty message of type 4.
    MessagePtr handle(std::string parameters, std::string uri, MessageSenderPtr sender,
                      int32_t responseCoding) override;
    // The first factory registered under a name stays; later ones are dropped.
    void registerFactory(const std::string& name, WebSocketListenerFactoryPtr factory);

    // The registry name of a path: without its first character, cut before the first ".ws"
    // ("/A/b.ws" gives "A/b"); empty when the path does not route to the web socket manager (no ".ws",
    // or a ".svc" anywhere).
    static std::string nameOfPath(const std::string& path);

  private:
    std::map<std::string, WebSocketListenerFactoryPtr> factories_;
};
