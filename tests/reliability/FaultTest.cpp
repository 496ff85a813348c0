// Faults with the real plug-in in this process acting as the agent (so that the update service can be
// one that never answers, and threads can be counted): stop while calls wait and web sockets are open,
// replies that come too late, clients that go away at every step, and many starts and stops.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "MessageDispatcher.h"
#include "ReliabilitySupport.h"

namespace reliability {
namespace {

const std::string kInit = "/UpdateServiceProxySkeleton/init.svc";

bool isUnexpectedErrorReply(const std::string& answer) {
    return statusOf(answer) == 500 && bodyOf(answer).find("\"statuscode\":\"-13\"") != std::string::npos &&
           bodyOf(answer).find("Unexpected Error") != std::string::npos;
}

bool openEvents(Client& client, const std::string& origin) {
    return client.send(upgradeRequest(kEventsPath, origin)) &&
           client.readHead().rfind("HTTP/1.1 101 Switching Protocols\r\n", 0) == 0;
}

class Faults : public ::testing::Test {
  protected:
    void SetUp() override {
        // The agent's own threads (the bus) exist before the plug-in comes.
        ASSERT_TRUE(MessageDispatcher::getInstance()->drain(5000));
        threadsBefore = settledThreadCount();
    }
    void start() {
        std::string error;
        ASSERT_TRUE(plugin.start(error)) << error;
    }
    // A GET of the test page and a call the service answers, both as they should be.
    void expectServing() {
        const std::string page = httpExchange(plugin.port(), getRequest(plugin.port(), "/ux/index.html"));
        EXPECT_EQ(statusOf(page), 200) << page;
        EXPECT_EQ(bodyOf(page), readFile(plugin.documentRoot() / "ux" / "index.html"));
        const std::string call =
            httpExchange(plugin.port(), postRequest(plugin.port(), kInit, "domId=serving"));
        EXPECT_EQ(statusOf(call), 200) << call;
        EXPECT_NE(bodyOf(call).find("serving"), std::string::npos) << call;
    }

    BusService service;
    size_t threadsBefore = 0;
    InProcessPlugin plugin;
};

TEST_F(Faults, StopDoesNotWaitForCallsTheServiceNeverAnswers) {
    ASSERT_NO_FATAL_FAILURE(start());
    service.holdAll(true);
    constexpr int kCalls = 5;
    std::vector<std::string> answers(kCalls);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCalls; ++i) {
        callers.emplace_back([&, i] {
            answers[i] = httpExchange(
                plugin.port(), postRequest(plugin.port(), kInit, "domId=held" + std::to_string(i)), 30000ms);
        });
    }
    const bool allWaiting = service.waitForHeld(kCalls);
    std::vector<std::unique_ptr<Client>> sockets;
    for (int i = 0; i < 3; ++i) {
        sockets.push_back(std::make_unique<Client>(plugin.port()));
        EXPECT_TRUE(openEvents(*sockets.back(), plugin.origin())) << i;
    }
    EXPECT_TRUE(allWaiting);

    const auto stopAsked = std::chrono::steady_clock::now();
    plugin.stop();
    const auto stopTook = std::chrono::steady_clock::now() - stopAsked;
    // Only a hang passes this bound; the reply time-out of the calls is ten minutes.
    EXPECT_LT(stopTook, 5s);
    std::printf(
        "stop with %d calls waiting and 3 sockets open took %lld ms\n", kCalls,
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(stopTook).count()));
    for (std::thread& caller : callers) caller.join();
    for (const std::string& answer : answers) EXPECT_TRUE(isUnexpectedErrorReply(answer)) << answer;
    for (auto& socket : sockets) EXPECT_TRUE(socket->closedByPeer());

    // The service answers now: the replies find no one and nothing keeps them.
    std::vector<std::weak_ptr<LocalMessage>> late;
    for (const auto& request : service.takeHeld()) {
        auto reply = BusService::replyTo(*request);
        late.push_back(reply);
        MessageDispatcher::getInstance()->send(std::move(reply));
    }
    ASSERT_TRUE(MessageDispatcher::getInstance()->drain(5000));
    EXPECT_EQ(late.size(), static_cast<size_t>(kCalls));
    for (const auto& reply : late) EXPECT_TRUE(reply.expired());

    // Started again, the server waits for the service as before, and each call gets its own reply.
    service.holdAll(false);
    ASSERT_NO_FATAL_FAILURE(start());
    expectServing();
    plugin.unload();
    EXPECT_EQ(waitForThreadCount(threadsBefore), threadsBefore);
}

TEST_F(Faults, ClientsGoingAwayAtEveryStepLeaveNoWorkerBehind) {
    writeFile(plugin.documentRoot() / "ux" / "big.bin", std::string(4 << 20, 'b'));
    ASSERT_NO_FATAL_FAILURE(start());
    const int port = plugin.port();
    const std::string origin = plugin.origin();
    struct Case {
        const char* name;
        std::function<void()> goAway;
    } cases[] = {
        {"mid-head",
         [&] {
             Client client(port);
             client.send("GET /ux/index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nRefe");
         }},
        {"mid-head with a reset",
         [&] {
             Client client(port);
             client.send("POST " + kInit + " HTTP/1.1\r\nContent-Le");
             client.reset();
         }},
        {"mid-body",
         [&] {
             Client client(port);
             const std::string request = postRequest(port, kInit, std::string(100, 'x'));
             client.send(request.substr(0, request.size() - 90));
         }},
        {"mid-reply of a file",
         [&] {
             Client client(port);
             client.send(getRequest(port, "/ux/big.bin"));
             client.readSome(1000);
             client.reset();
         }},
        {"before the reply of a call",
         [&] {
             Client client(port);
             client.send(postRequest(port, kInit, "domId=gone"));
             client.reset();
         }},
        {"mid-web-socket",
         [&] {
             Client client(port);
             if (openEvents(client, origin)) client.send(std::string("\x81\x85", 2));
             client.reset();
         }},
        {"right after the upgrade request",
         [&] {
             Client client(port);
             client.send(upgradeRequest(kEventsPath, origin));
         }},
    };
    const size_t threadsServing = settledThreadCount();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // More rounds than workers: one worker kept per round would leave none for the check below.
        for (int round = 0; round < 60; ++round) c.goAway();
        expectServing();
        EXPECT_EQ(waitForThreadCount(threadsServing), threadsServing);
    }
}

TEST_F(Faults, StartStopAndStartAgainManyTimesInOneProcess) {
    std::vector<size_t> threadsWhileServing;
    for (int load = 0; load < 3; ++load) {
        for (int cycle = 0; cycle < 8; ++cycle) {
            SCOPED_TRACE("load " + std::to_string(load) + ", cycle " + std::to_string(cycle));
            ASSERT_NO_FATAL_FAILURE(start());
            Client socket(plugin.port());
            EXPECT_TRUE(openEvents(socket, plugin.origin()));
            expectServing();
            threadsWhileServing.push_back(settledThreadCount());
            plugin.stop();
            EXPECT_TRUE(socket.closedByPeer());
            EXPECT_EQ(httpExchange(plugin.port(), getRequest(plugin.port(), "/ux/index.html")),
                      "<no connection>");
        }
        plugin.unload();
        EXPECT_EQ(waitForThreadCount(threadsBefore), threadsBefore);
    }
    // Every cycle ran with the same threads: none is left over from an earlier one.
    for (const size_t count : threadsWhileServing) EXPECT_EQ(count, threadsWhileServing.front());
}

// The agent program as people run it: fifty connections that send nothing (one for each worker) and
// fifty kept alive after a file wait without holding one, so the next client is answered at once; the
// engine's default request_timeout of 30 seconds is what ends them.
TEST(AgentFaults, FiftySilentConnectionsHoldNoWorkerAndEndAtTheRequestTimeout) {
    TemporaryFolder docs("reliability-silent");
    writeFile(docs.path() / "ux" / "index.html", "silent\n");
    AgentChild agent(docs.path());
    ASSERT_NE(agent.port(), 0) << agent.output();
    std::vector<std::unique_ptr<Client>> silent;
    for (int i = 0; i < 50; ++i) {
        silent.push_back(std::make_unique<Client>(agent.port()));
        ASSERT_TRUE(silent.back()->connected()) << i;
    }
    // As a browser asks: no "Connection: close", so the connection stays after the file.
    const std::string keptRequest =
        testsupport::request("GET", "/ux/index.html",
                             "Host: 127.0.0.1:" + std::to_string(agent.port()) +
                                 "\r\nReferer: " + testsupport::referer(agent.port()) + "\r\n");
    for (int i = 0; i < 50; ++i) {
        auto kept = std::make_unique<Client>(agent.port());
        ASSERT_TRUE(kept->send(keptRequest)) << i;
        const std::string reply = kept->readReply();
        ASSERT_EQ(testsupport::headerOf(reply, "Connection"), "keep-alive") << i << "\n" << reply;
        ASSERT_EQ(bodyOf(reply), "silent\n") << i;
        silent.push_back(std::move(kept));
    }
    const auto asked = std::chrono::steady_clock::now();
    Client waiting(agent.port());
    ASSERT_TRUE(waiting.send(getRequest(agent.port(), "/ux/index.html")));
    const std::string answer = waiting.readAll(60000ms);
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
    std::printf("silent connections: 50 open; the next request was answered after %lld ms\n",
                static_cast<long long>(waited.count()));
    EXPECT_EQ(bodyOf(answer), "silent\n") << answer;
    // Generous: a request that waited for a worker held by the silent ones would wait out the time-out.
    EXPECT_LT(waited, 15s);
    // Each silent connection was ended by the server (at the time-out, not by the test).
    for (auto& client : silent) EXPECT_TRUE(client->closedByPeer(45000ms));
    const auto ended =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - asked);
    std::printf("silent and kept connections: all 100 ended by the server %lld s after the request\n",
                static_cast<long long>(ended.count()));
    EXPECT_GE(ended, 25s);
}

}  // namespace
}  // namespace reliability
