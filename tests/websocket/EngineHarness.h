// Test harness: the real engine on a free loopback port whose request handler (harness::handle) serves
// every request as a web socket through a WebSocketManager holding probe listeners that journal what
// their Socket tells them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "tests/support/HttpText.h"
#include "tests/support/LoopbackClient.h"
#include "websocket/Socket.h"
#include "websocket/WebSocketListener.h"
#include "websocket/WebSocketManager.h"
#include "websocket/WebSocketMessenger.h"

namespace harness {

// What the listeners of one server were told, in order: "open", "message:<text>", "close", "error".
class Journal {
  public:
    void add(const std::string& entry) {
        std::lock_guard<std::mutex> guard(lock_);
        entries_.push_back(entry);
        changed_.notify_all();
    }
    std::vector<std::string> entries() {
        std::lock_guard<std::mutex> guard(lock_);
        return entries_;
    }
    // Waits until `count` entries equal `entry`; false when the limit passed first.
    bool waitFor(const std::string& entry, size_t count = 1,
                 std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, limit, [&] {
            size_t seen = 0;
            for (const auto& e : entries_) seen += e == entry ? 1 : 0;
            return seen >= count;
        });
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> entries_;
};

// A message a listener has its connection send by itself every period.
struct Periodic {
    std::string text;
    std::chrono::steady_clock::duration period{};
};

// What a listener queues on its connection as soon as it is bound, before the handshake is answered.
using AtBinding = std::function<void(MessageSender&)>;

class ProbeListener : public WebSocketListener {
  public:
    explicit ProbeListener(Journal& journal, std::optional<Periodic> periodic = std::nullopt,
                           AtBinding atBinding = nullptr)
        : WebSocketListener(false),
          journal_(journal),
          periodic_(std::move(periodic)),
          atBinding_(std::move(atBinding)) {}
    void onSenderChanged(MessageSenderPtr /*previous*/, MessageSenderPtr next) override {
        if (next && periodic_) next->sendEvery(periodic_->text, periodic_->period);
        if (next && atBinding_) atBinding_(*next);
    }
    void onOpen(const std::string& request) override {
        request_ = request;
        journal_.add("open");
    }
    void onMessage(const std::string& text) override { journal_.add("message:" + text); }
    void onClose() override { journal_.add("close"); }
    void onError() override { journal_.add("error"); }
    const std::string& request() const { return request_; }
    std::shared_ptr<Socket> socket() { return std::dynamic_pointer_cast<Socket>(getSender()); }

  private:
    Journal& journal_;
    std::optional<Periodic> periodic_;
    AtBinding atBinding_;
    std::string request_;
};

class ProbeFactory : public WebSocketListenerFactory {
  public:
    explicit ProbeFactory(Journal& journal) : journal_(journal) {}
    // Listeners made from now on have their connections send this every period.
    void sendEvery(Periodic periodic) {
        std::lock_guard<std::mutex> guard(lock_);
        periodic_ = std::move(periodic);
    }
    // Listeners made from now on queue this on their connections when bound.
    void queueAtBinding(AtBinding atBinding) {
        std::lock_guard<std::mutex> guard(lock_);
        atBinding_ = std::move(atBinding);
    }
    std::shared_ptr<WebSocketListener> create(const std::string& /*path*/) override {
        std::lock_guard<std::mutex> guard(lock_);
        auto listener = std::make_shared<ProbeListener>(journal_, periodic_, atBinding_);
        created_.push_back(listener);
        return listener;
    }
    // The listener made for the n-th connection (0-based), waiting for it to exist.
    std::shared_ptr<ProbeListener> listener(size_t n) {
        for (int i = 0; i < 500; ++i) {
            {
                std::lock_guard<std::mutex> guard(lock_);
                if (created_.size() > n) return created_[n];
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return nullptr;
    }

  private:
    Journal& journal_;
    std::mutex lock_;
    std::optional<Periodic> periodic_;
    AtBinding atBinding_;
    std::vector<std::shared_ptr<ProbeListener>> created_;
};

// Read by the request handler; what the server front would give each Socket.
struct Routing {
    WebSocketManager* manager = nullptr;
    bool originCheck = true;
    int32_t coding = 1;
    int32_t timeout = 0;
};
inline Routing& routing() {
    static Routing instance;
    return instance;
}

inline void* handle(int32_t event, client_connection* connection, request_details* request);

// One engine serving "/probe.ws" through a fresh manager; stopped when destroyed. With a certificate
// file (certificate and key in one PEM file) the port speaks TLS.
class Server {
  public:
    Server(int coding, int timeout, bool originCheck = true, const std::string& certificate = std::string())
        : factory_(std::make_shared<ProbeFactory>(journal)) {
        manager_.registerFactory("probe", factory_);
        routing().manager = &manager_;
        routing().originCheck = originCheck;
        routing().coding = coding;
        routing().timeout = timeout;
        const server_callbacks callbacks{.request_handler = handle};
        for (int attempt = 0; attempt < 5 && context_ == nullptr; ++attempt) {
            port = loopback::freePort();
            const std::string portText = std::to_string(port) + (certificate.empty() ? "" : "s");
            std::vector<const char*> options = {"listening_ports", portText.c_str(), "num_threads", "8"};
            if (!certificate.empty()) {
                options.push_back("ssl_certificate");
                options.push_back(certificate.c_str());
            }
            options.push_back(nullptr);
            context_ = server_start(options.data(), &callbacks);
        }
    }
    // Stops as the server front does: the web socket loops end their connections first.
    ~Server() {
        WebSocketMessenger::getInstance().halt();
        if (context_ != nullptr) server_stop(context_);
        WebSocketMessenger::getInstance().resume();
        routing().manager = nullptr;
    }
    bool started() const { return context_ != nullptr; }
    std::shared_ptr<ProbeListener> listener(size_t n = 0) { return factory_->listener(n); }
    void sendEvery(const std::string& text, std::chrono::steady_clock::duration period) {
        factory_->sendEvery({text, period});
    }
    void queueAtBinding(AtBinding atBinding) { factory_->queueAtBinding(std::move(atBinding)); }

    Journal journal;
    int port = 0;

  private:
    WebSocketManager manager_;
    std::shared_ptr<ProbeFactory> factory_;
    server_context* context_ = nullptr;
};

// The request handler body: every request becomes a Socket handed to the current manager.
inline void* handle(int32_t event, client_connection* connection, request_details* request) {
    static const char handled[] = "OK";
    // Every head passes; error replies and log lines are swallowed.
    if (event == EVENT_REQUEST_HEAD) return nullptr;
    if (event != EVENT_NEW_REQUEST || request == nullptr) return const_cast<char*>(handled);
    auto socket = std::make_shared<Socket>(routing().timeout, connection, routing().coding);
    socket->setRequest(request->raw_request, request->head_length, request->data_length);
    for (int i = 0; i < request->num_headers; ++i) {
        socket->addHeader(request->http_headers[i].name, request->http_headers[i].value);
    }
    socket->setOriginCheck(routing().originCheck, static_cast<uint16_t>(request->local_port));
    if (routing().manager != nullptr)
        routing().manager->handle("", request->uri ? request->uri : "", socket, routing().coding);
    return const_cast<char*>(handled);
}

}  // namespace harness
