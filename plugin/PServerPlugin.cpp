// The component's start and stop, the agent-facing create, destroy and registration functions, and the
// order of the process-wide objects. Every process-wide object is a function-local static behind its
// getInstance, so touching the accessors in order creates them in that order and unload destroys them
// in reverse.
#include "plugin/PServerPlugin.h"

#include "ServerStatus.h"
#include "front/ResourcesStorage.h"
#include "front/SecurityValidations.h"
#include "logging/UbrixLogger.h"
#include "plugin/StartupSettings.h"
#include "request/ReceiverRegistry.h"
#include "service_proxy/BuilderRegistry.h"
#include "service_proxy/HCServiceProxyConfig.h"
#include "service_proxy/HCServiceProxyWebSocketListenerFactory.h"
#include "service_proxy/ServiceProxy.h"
#include "service_proxy/UIContextHolder.h"
#include "service_proxy/UIDescriptorRegistry.h"
#include "service_proxy/UbrixUIDescriptor.h"
#include "service_proxy/UpdateServiceEvents.h"
#include "websocket/ReliableListener.h"
#include "websocket/WebSocketManager.h"
#include "websocket/WebSocketMessenger.h"

#include <memory>

void PServerPlugin::start() {
    // One functor per catalogue operation; the catalogue itself is only needed to find their classes.
    {
        auto catalogue = std::make_shared<HCServiceProxyConfig>();
        for (const std::string& key : catalogue->getKeys()) {
            const HCServiceProxyConfigEntry entry = catalogue->getEntry(key);
            FunctorPtr functor(BuilderRegistry::getInstance().createByName(entry.functorClass));
            ServiceProxy::getInstance().registerFunctor(key, functor);
        }
    }

    WebSocketManager::getInstance().registerFactory(
        EventsListenerName, std::make_shared<HCServiceProxyWebSocketListenerFactory>());
    // Every events connection is written through this one subscription.
    UpdateServiceEvents::getInstance().subscribe();

    // The front routes each request to the receiver registered for its route; it knows none of them.
    registerReceivers();

    // The rest of the front's settings keep the front's own values.
    FrontSettings front;
    front.referrerCheck = StartupSettings::readReferrerCheck();

    const std::string uiType = StartupSettings::readDefaultUIType();
    ServiceProxy::getInstance().setDefaultUIType(uiType);
    UIDescriptorRegistry::getInstance().registerBuilder(uiType, &UbrixUIDescriptor::build);

    const std::string documentRoot = StartupSettings::readDocumentRoot();
    ResourcesStorage::getInstance().setDocumentRoot(documentRoot);
    UbrixUIDescriptor::setDocumentRootSource(
        [] { return ResourcesStorage::getInstance().getDocumentRoot(); });

    // Without a port of its pool the server does not start: the agent sees that nothing listens.
    const std::string port = StartupSettings::selectPort();
    if (port.empty()) return;

    httpServer.start(front, port, AccessList, documentRoot, StartupSettings::readAccessLog());
    // The agent reads the counts through its own library: the plug-in exports nothing more.
    if (httpServer.isRunning()) ServerStatus::setSource([this] { return httpServer.counts(); });
}

void PServerPlugin::stop() {
    // Withdrawn first: once this returns the agent no longer reads a server that is going away.
    ServerStatus::setSource({});
    httpServer.stop();
    // After the loops have ended: an event delivered meanwhile finds no loop to post to.
    UpdateServiceEvents::getInstance().unsubscribe();
}

void registerReceivers() {
    ReceiverRegistry& registry = ReceiverRegistry::getInstance();
    registry.registerReceiver(RequestRoute::ServiceProxy, &ServiceProxy::getInstance());
    registry.registerReceiver(RequestRoute::WebSocket, &WebSocketManager::getInstance());
    registry.registerReceiver(RequestRoute::Resources, &ResourcesStorage::getInstance());
}

void* createComponent(void* /*hostArgument*/) {
    return static_cast<IComponent*>(new PServerPlugin());
}

int32_t destroyComponent(void* component) {
    delete static_cast<IComponent*>(component);
    return 0;
}

int32_t registerPServerPluginComponent(HostServices* services) {
    ComponentRegistration registration{1, 0, &createComponent, &destroyComponent, 1};
    return services->registerComponent("PServerPlugin", &registration);
}

void createProcessWideObjects() {
    ConfigurationKeys::getInstance();
    BuilderRegistry::getInstance();
    UIDescriptorRegistry::getInstance();
    ResourcesStorage::getInstance();
    ServiceProxy::getInstance();
    WebSocketManager::getInstance();
    ReceiverRegistry::getInstance();
    UIContextHolder::getInstance();
    ReliableListener::getInstance();
    WebSocketMessenger::getInstance().resume();
    SecurityValidations::creationLock();
    LoggerCache::getInstance();
    LoggerIdTable::getInstance();
}
