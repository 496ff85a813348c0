// The plug-in's one component: start wires the local web front together (service operations, the web
// socket listener factory and the one subscription to the update service's events, the receiver of each
// route, the default UI type, the document root, the port) and starts the server front; stop stops it and
// ends the subscription. Also the create and destroy functions the agent registers, and the creation of
// the process-wide objects at load. The agent calls all of these on its own thread, one at a time.
#pragma once

#include "HostServices.h"
#include "IComponent.h"
#include "front/HTTPServer.h"

#include <cstdint>
#include <string>

class PServerPlugin : public IComponent {
  public:
    // The access list the server front is started with: loopback clients only.
    static constexpr const char* AccessList = "-0.0.0.0/0,+127.0.0.1,+127.0.1.1";
    // The web socket listener factory's registry name.
    static constexpr const char* EventsListenerName = "UpdateServiceProxySkeleton/allEvents";

    PServerPlugin() = default;
    // Destroys the front without stopping its engine: the agent calls stop first.
    ~PServerPlugin() override = default;

    void initialize() override {}
    void finalize() override {}
    // Runs every start step in order; an exception (an empty configured document root, for one) leaves
    // the remaining steps undone and the server not started.
    void start() override;
    void stop() override;

    const HTTPServer& server() const { return httpServer; }

  private:
    HTTPServer httpServer;
};

// The registered create function: a new PServerPlugin as an untyped IComponent pointer. The argument is
// not used.
void* createComponent(void* hostArgument);
// The registered destroy function: deletes the component through IComponent; null is ignored. Always 0.
int32_t destroyComponent(void* component);

// Registers the receiver of each route with ReceiverRegistry (service calls: ServiceProxy, web sockets:
// WebSocketManager, everything else: ResourcesStorage); start calls it before the server starts.
void registerReceivers();

// Registers the "PServerPlugin" component type with the agent; returns the agent's result.
int32_t registerPServerPluginComponent(HostServices* services);

// Creates the process-wide objects in the order they must be destroyed in reverse at unload; the
// plug-in's load-time initializer calls it once.
void createProcessWideObjects();
