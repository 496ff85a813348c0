// A plug-in for the agent program's tests: its component listens on 127.0.0.1 at a port the kernel
// picks while it runs (unless the setting Test/Listen in machine.conf is "false"), and records its life
// cycle and the setting PServer/DefaultUIType (one --set may give) in <log-dir>/listening_plugin.log.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "ConfigurationManager.h"
#include "HostServices.h"
#include "IComponent.h"
#include "Logger.h"

namespace {

// The log is opened with the component and outlasts start and stop, so one file shows the whole
// life cycle in order; the socket exists only between start and stop.
class ListeningComponent : public IComponent {
  public:
    ListeningComponent()
        : log_(Logger::createInstance("listening_plugin", 0, "listening_plugin.log", "", false)) {}
    // The members are destroyed after this body has run, so the log can still be written here.
    ~ListeningComponent() override { log_->logLevel4("destroyed"); }

    void initialize() override { log_->logLevel4("initialized"); }
    void finalize() override { log_->logLevel4("finalized"); }

    void start() override {
        std::string greeting = "(none)";
        ConfigurationManager::getDefaultInstance(MachineScope)->readValue("PServer/DefaultUIType", greeting);
        log_->logLevel4("greeting " + greeting);
        std::string listen = "true";
        ConfigurationManager::getDefaultInstance(MachineScope)->readValue("Test/Listen", listen);
        // Only the exact text "false" turns listening off; any other value, such as "0", still
        // opens the port.
        if (listen == "false") {
            log_->logLevel4("started without listening");
            return;
        }
        socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        // A failed socket call ends up here too, because bind refuses the descriptor -1. The
        // component then counts as started, and only the log tells that nothing listens.
        if (::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(socket_, 8) != 0) {
            log_->logLevel4("cannot listen");
            return;
        }
        // The address still holds port 0 from the bind request; getsockname overwrites it with the
        // port the kernel picked, in network byte order.
        socklen_t length = sizeof address;
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length);
        log_->logLevel4("listening on " + std::to_string(ntohs(address.sin_port)));
    }

    void stop() override {
        // The check covers a start that never opened a socket, and the reset to -1 keeps a second
        // stop from closing a descriptor number that has since been given to something else.
        if (socket_ >= 0) ::close(socket_);
        socket_ = -1;
        log_->logLevel4("stopped");
    }

  private:
    std::unique_ptr<Logger> log_;
    int socket_ = -1;
};

void* createComponent(void*) {
    // The cast comes before the pointer turns into void*, because destroyComponent casts it back
    // to IComponent* and both must name the same type.
    return static_cast<IComponent*>(new ListeningComponent);
}

int32_t destroyComponent(void* component) {
    // The destructor is virtual, so deleting through the interface also runs the component's own
    // and writes "destroyed".
    delete static_cast<IComponent*>(component);
    return 0;
}

int32_t exitFunction() {
    return 0;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) PluginExitFunction PF_initPlugin(HostServices* services) {
    ComponentRegistration registration{1, 0, &createComponent, &destroyComponent, 1};
    // A negative result means that the registration failed; null passes that on to the host in
    // place of an exit function.
    if (services->registerComponent("ListeningComponent", &registration) < 0) return nullptr;
    return &exitFunction;
}
