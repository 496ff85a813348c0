// The reliability tests' clients, agent child, in-process plug-in and bus service. Clients use plain
// sockets with poll-bounded reads; the agent child is made with fork and exec only, as the test process
// may have threads by then.
#include "ReliabilitySupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "ConfigurationManager.h"
#include "ListeningPorts.h"
#include "Logger.h"
#include "MessageDispatcher.h"
#include "agent/src/util/HCServiceProxy/XMLPayload.h"
#include "tests/support/LoopbackSocket.h"

namespace reliability {

const char* const kEventsPath = "/UpdateServiceProxySkeleton/allEvents.ws";

namespace {

const std::string kServiceTopics = "target:/OrvikUpdater/UpdateServiceProxySkeleton/v0_7/*";
const std::string kEventTopic = "event:/OrvikUpdater/UpdateServiceProxySkeleton/v0_7/";

std::string requestXml(const LocalMessage& message) {
    return xmlFromPayload(message.getPayload()).value_or("");
}

}  // namespace

TemporaryFolder::TemporaryFolder(const std::string& prefix) {
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TemporaryFolder::~TemporaryFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string readAllFiles(const std::filesystem::path& folder) {
    std::string all;
    std::error_code error;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, error)) {
        if (entry.is_regular_file()) all += "== " + entry.path().string() + "\n" + readFile(entry.path());
    }
    return all;
}

Client::Client(int port, const char* source) : fd_(loopback::connectLoopback(port, source)) {}

Client::~Client() {
    close();
}

bool Client::send(const std::string& bytes) {
    return loopback::sendAll(fd_, bytes);
}

void Client::shutdownWrite() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

bool Client::waitReadable(std::chrono::milliseconds limit) {
    if (fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
}

std::string Client::readSome(size_t count, std::chrono::milliseconds limit) {
    if (ended_ || !waitReadable(limit)) return std::string();
    std::string buffer(count, '\0');
    const ssize_t n = ::recv(fd_, buffer.data(), count, 0);
    if (n <= 0) {
        ended_ = true;
        return std::string();
    }
    buffer.resize(static_cast<size_t>(n));
    return buffer;
}

std::string Client::readAll(std::chrono::milliseconds limit) {
    std::string out;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!ended_) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        const std::string piece = readSome(65536, left);
        if (piece.empty()) break;
        out += piece;
    }
    return out;
}

std::string Client::readHead(std::chrono::milliseconds limit) {
    std::string head;
    while (head.size() < 65536 && head.find("\r\n\r\n") == std::string::npos) {
        const std::string byte = readSome(1, limit);
        if (byte.empty()) break;
        head += byte;
    }
    return head;
}

std::optional<Client::Frame> Client::readFrame(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    auto exactly = [&](size_t count) {
        std::string out;
        while (out.size() < count) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            const std::string piece = readSome(count - out.size(), left);
            if (piece.empty()) break;
            out += piece;
        }
        return out;
    };
    const std::string head = exactly(2);
    if (head.size() < 2) return std::nullopt;
    uint64_t length = static_cast<uint8_t>(head[1]) & 0x7F;
    if (length >= 126) {
        const std::string extended = exactly(length == 126 ? 2 : 8);
        length = 0;
        for (const char c : extended) length = (length << 8) | static_cast<uint8_t>(c);
    }
    Frame frame;
    frame.opcode = static_cast<uint8_t>(head[0]) & 0x0F;
    frame.payload = exactly(static_cast<size_t>(length));
    if (frame.payload.size() != length) return std::nullopt;
    return frame;
}

bool Client::closedByPeer(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (ended_ || fd_ < 0) return true;
        if (!waitReadable(50ms)) continue;
        char buffer[4096];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) return true;
    }
    return false;
}

void Client::reset() {
    if (fd_ < 0) return;
    linger option{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &option, sizeof option);
    close();
}

void Client::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::string httpExchange(int port, const std::string& request, std::chrono::milliseconds limit) {
    Client client(port);
    if (!client.connected()) return "<no connection>";
    client.send(request);
    return client.readAll(limit);
}

std::string referer(int port) {
    return "http://127.0.0.1:" + std::to_string(port) + "/ux/index.html";
}

std::string getRequest(int port, const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nReferer: " + referer(port) + "\r\nConnection: close\r\n\r\n";
}

std::string postRequest(int port, const std::string& target, const std::string& body) {
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nReferer: " + referer(port) +
           "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::string upgradeRequest(const std::string& path, const std::string& origin) {
    std::string request = "GET " + path +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    if (!origin.empty()) request += "Origin: " + origin + "\r\n";
    return request + "\r\n";
}

int statusOf(const std::string& answer) {
    if (answer.rfind("HTTP/1.1 ", 0) != 0 || answer.size() < 12) return 0;
    return std::atoi(answer.c_str() + 9);
}

std::string headOf(const std::string& answer) {
    const auto end = answer.find("\r\n\r\n");
    return end == std::string::npos ? answer : answer.substr(0, end + 4);
}

std::string bodyOf(const std::string& answer) {
    const auto end = answer.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

AgentChild::AgentChild(const std::filesystem::path& documentRoot, const std::vector<std::string>& settings,
                       bool sampleService) {
    const std::filesystem::path config = folder_.path() / "config";
    std::filesystem::create_directories(config);
    std::filesystem::create_directories(logDirectory());
    std::vector<std::string> arguments = {PSERVER_AGENT_PROGRAM,
                                          "--config-dir",
                                          config.string(),
                                          "--log-dir",
                                          logDirectory().string(),
                                          "--plugin",
                                          PSERVER_PLUGIN_PATH,
                                          "--set",
                                          "PServer/DocumentRoot=" + documentRoot.string() + "/"};
    for (const std::string& setting : settings) {
        arguments.push_back("--set");
        arguments.push_back(setting);
    }
    if (!sampleService) arguments.push_back("--no-sample-service");
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    outFd_ = fds[0];

    const std::string marker = "Serving http://127.0.0.1:";
    const auto until = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < until) {
        const size_t at = out_.find(marker);
        if (at != std::string::npos && out_.find("/\n", at) != std::string::npos) {
            port_ = std::atoi(out_.c_str() + at + marker.size());
            break;
        }
        pollfd p{outFd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buffer[512];
        const ssize_t n = ::read(outFd_, buffer, sizeof buffer);
        if (n <= 0) break;
        out_.append(buffer, static_cast<size_t>(n));
    }
}

AgentChild::~AgentChild() {
    stop();
    if (outFd_ >= 0) ::close(outFd_);
}

std::string AgentChild::output() const {
    return "standard output:\n" + out_ + readAllFiles(logDirectory());
}

bool AgentChild::running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == 0) return true;
    pid_ = -1;
    return false;
}

int AgentChild::stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = -1;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= until) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            status = -1;
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    pid_ = -1;
    return status;
}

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
