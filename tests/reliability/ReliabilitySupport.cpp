// The reliability tests' in-process plug-in and bus service.
#include "ReliabilitySupport.h"

#include <signal.h>

#include <thread>
#include <utility>

#include "ConfigurationManager.h"
#include "ListeningPorts.h"
#include "Logger.h"
#include "MessageDispatcher.h"
#include "agent/src/util/HCServiceProxy/XMLPayload.h"

namespace reliability {

const char* const kEventsPath = "/UpdateServiceProxySkeleton/allEvents.ws";

namespace {

const std::string kServiceTopics = "target:/OrvikUpdater/UpdateServiceProxySkeleton/v0_7/*";
const std::string kEventTopic = "event:/OrvikUpdater/UpdateServiceProxySkeleton/v0_7/";

std::string requestXml(const LocalMessage& message) {
    return xmlFromPayload(message.getPayload()).value_or("");
}

}  // namespace

BusService::BusService() {
    MessageDispatcher::getInstance()->subscribe(this, kServiceTopics);
}

BusService::~BusService() {
    MessageDispatcher::getInstance()->unsubscribe(this, "");
}

void BusService::holdAll(bool on) {
    std::lock_guard<std::mutex> guard(lock);
    hold = on;
}

bool BusService::waitForHeld(size_t count, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> guard(lock);
    return arrived.wait_for(guard, limit, [&] { return held.size() >= count; });
}

std::vector<std::shared_ptr<LocalMessage>> BusService::takeHeld() {
    std::lock_guard<std::mutex> guard(lock);
    return std::exchange(held, {});
}

size_t BusService::answered() {
    std::lock_guard<std::mutex> guard(lock);
    return answered_;
}

std::shared_ptr<LocalMessage> BusService::replyTo(const LocalMessage& request) {
    CommonMessageProperties properties;
    properties.messageType = "SUCCESS";
    properties.targetTopic = request.getReplyTopic();
    properties.correlationId = request.getCorrelationId();
    auto reply = std::make_shared<LocalMessage>(properties);
    reply->setPayload(
        std::make_shared<XMLPayload>("<Response><echo>" + requestXml(request) + "</echo></Response>"));
    return reply;
}

void BusService::receive(std::shared_ptr<LocalMessage> message) {
    std::unique_lock<std::mutex> guard(lock);
    if (hold) {
        held.push_back(std::move(message));
        arrived.notify_all();
        return;
    }
    ++answered_;
    guard.unlock();
    MessageDispatcher::getInstance()->send(replyTo(*message));
}

void publishEvent(const std::string& name, const std::string& xml) {
    CommonMessageProperties properties;
    properties.messageType = "EVENT";
    properties.targetTopic = kEventTopic + name;
    auto message = std::make_shared<LocalMessage>(properties);
    message->setPayload(std::make_shared<XMLPayload>(xml));
    MessageDispatcher::getInstance()->send(message);
}

InProcessPlugin::InProcessPlugin() : documentRoot_(folder_.path() / "docs") {
    ::signal(SIGPIPE, SIG_IGN);
    std::filesystem::create_directories(folder_.path() / "config");
    std::filesystem::create_directories(folder_.path() / "log");
    writeFile(documentRoot_ / "ux" / "index.html", "<html><body>reliability</body></html>\n");
    Logger::setLogDirectory((folder_.path() / "log").string());
    ConfigurationManager::setConfigDirectory((folder_.path() / "config").string());
    ConfigurationManager::getDefaultInstance(MachineScope)
        ->setOverride("PServer/DocumentRoot", documentRoot_.string() + "/");
}

InProcessPlugin::~InProcessPlugin() {
    stop();
    unload();
}

bool InProcessPlugin::start(std::string& error) {
    if (!loaded_) {
        if (!host_.load(PSERVER_PLUGIN_PATH, error) || !host_.createComponent(error)) return false;
        loaded_ = true;
    }
    if (!started_) {
        if (!host_.startComponent(error)) return false;
        started_ = true;
    }
    port_ = 0;
    for (int i = 0; i < 250 && port_ == 0; ++i) {
        const auto ports = ownListeningPorts();
        if (!ports.empty()) port_ = ports.front();
        if (port_ == 0) std::this_thread::sleep_for(20ms);
    }
    if (port_ == 0) error = "the plug-in's server does not listen";
    return port_ != 0;
}

void InProcessPlugin::stop() {
    if (started_) host_.stopComponent();
    started_ = false;
}

void InProcessPlugin::unload() {
    stop();
    if (loaded_) host_.unload();
    loaded_ = false;
}

std::string InProcessPlugin::origin() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

}  // namespace reliability
