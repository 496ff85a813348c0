// Load: fifty clients at once against the agent program for a minute, mixing the UI's files and calls
// to the sample update service, with no failed request; and forty-nine open web sockets (with the calls
// the fiftieth worker serves) receiving every event this process, acting as the agent, publishes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "MessageDispatcher.h"
#include "ReliabilitySupport.h"

namespace reliability {
namespace {

// The UI's own files, copied into a temporary document root, and one larger file.
std::map<std::string, std::string> makeDocumentRoot(const std::filesystem::path& root) {
    std::filesystem::copy(PSERVER_HTML_DOCS, root, std::filesystem::copy_options::recursive);
    std::string large;
    for (int i = 0; large.size() < 300000; ++i) large += "line " + std::to_string(i) + "\n";
    writeFile(root / "ux" / "large.txt", large);
    std::map<std::string, std::string> files;
    for (const char* name : {"ux/index.html", "ux/app.js", "ux/strings-en-GB.json", "ux/large.txt"}) {
        files["/" + std::string(name)] = readFile(root / name);
    }
    return files;
}

// The value of a JSON string field in a reply body, or empty.
std::string jsonField(const std::string& body, const std::string& name) {
    const std::string key = "\"" + name + "\":\"";
    const auto at = body.find(key);
    if (at == std::string::npos) return std::string();
    const auto end = body.find('"', at + key.size());
    return end == std::string::npos ? std::string() : body.substr(at + key.size(), end - at - key.size());
}

TEST(Load, FiftyClientsMixFilesAndCallsForAMinuteWithoutAFailedRequest) {
    TemporaryFolder docs("reliability-docs");
    const std::map<std::string, std::string> files = makeDocumentRoot(docs.path() / "root");
    AgentChild agent(docs.path() / "root");
    ASSERT_NE(agent.port(), 0) << agent.output();
    const int port = agent.port();

    constexpr int kClients = 50;
    constexpr auto kDuration = std::chrono::seconds(60);
    std::atomic<long> fileRequests{0}, callRequests{0};
    std::mutex failureLock;
    std::vector<std::string> failures;
    std::atomic<long> failed{0};
    auto fail = [&](const std::string& what) {
        ++failed;
        std::lock_guard<std::mutex> guard(failureLock);
        if (failures.size() < 20) failures.push_back(what);
    };

    // The sample service keeps 32 UI sessions at most, so the clients share 25 of them, as pages of
    // one UI would.
    std::vector<std::string> sessions;
    for (int i = 0; i < 25; ++i) {
        const std::string init = httpExchange(port, postRequest(port, "/UpdateServiceProxySkeleton/init.svc",
                                                                "domId=load" + std::to_string(i)));
        sessions.push_back(jsonField(bodyOf(init), "uisessionid"));
        ASSERT_EQ(statusOf(init), 200) << init;
        ASSERT_FALSE(sessions.back().empty()) << init;
    }

    const auto until = std::chrono::steady_clock::now() + kDuration;
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            // Each client asks for files and for the service's state in turn.
            const std::string& session = sessions[c % sessions.size()];
            const char* calls[] = {"getUIState", "getStatusContent", "getLastActions", "getUpdateSetting"};
            for (long i = 0; std::chrono::steady_clock::now() < until && i < 1000000; ++i) {
                if (i % 2 == 0) {
                    auto file = files.begin();
                    std::advance(file, (i / 2 + c) % files.size());
                    const std::string answer = httpExchange(port, getRequest(port, file->first), 10000ms);
                    ++fileRequests;
                    if (statusOf(answer) != 200 || bodyOf(answer) != file->second)
                        fail(file->first + ": " + answer.substr(0, 200));
                } else {
                    const std::string operation = calls[(i / 2) % 4];
                    const std::string answer =
                        httpExchange(port,
                                     postRequest(port, "/UpdateServiceProxySkeleton/" + operation + ".svc",
                                                 "uiSessionId=" + session),
                                     10000ms);
                    ++callRequests;
                    if (statusOf(answer) != 200 || jsonField(bodyOf(answer), "statuscode") != "0")
                        fail(operation + ": " + answer.substr(0, 300));
                }
            }
        });
    }
    for (std::thread& client : clients) client.join();

    const long total = fileRequests + callRequests;
    std::printf("load: %d clients, %lld s, %ld requests (%ld files, %ld calls), %ld failed\n", kClients,
                static_cast<long long>(kDuration.count()), total, fileRequests.load(), callRequests.load(),
                failed.load());
    ::testing::Test::RecordProperty("requests", std::to_string(total));
    EXPECT_EQ(failed.load(), 0);
    for (const std::string& failure : failures) ADD_FAILURE() << failure;
    EXPECT_GT(fileRequests.load(), kClients);
    EXPECT_GT(callRequests.load(), kClients);
    EXPECT_TRUE(agent.running()) << agent.output();
    EXPECT_EQ(agent.stop(), 0);
}

bool openEvents(Client& client, const std::string& origin) {
    return client.send(upgradeRequest(kEventsPath, origin)) &&
           client.readHead().rfind("HTTP/1.1 101 Switching Protocols\r\n", 0) == 0;
}

TEST(Load, FortyNineWebSocketsAndCallsLoseNoEvent) {
    ASSERT_TRUE(MessageDispatcher::getInstance()->drain(5000));
    BusService service;
    InProcessPlugin plugin;
    std::string error;
    ASSERT_TRUE(plugin.start(error)) << error;
    const int port = plugin.port();

    // Forty-nine of the fifty workers stay in web socket loops; the last one serves the calls.
    constexpr int kSockets = 49;
    constexpr int kEvents = 300;
    std::vector<std::unique_ptr<Client>> sockets;
    for (int i = 0; i < kSockets; ++i) {
        sockets.push_back(std::make_unique<Client>(port));
        ASSERT_TRUE(openEvents(*sockets.back(), plugin.origin())) << "socket " << i;
    }

    std::atomic<bool> publishing{true};
    std::atomic<long> calls{0}, failedCalls{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < 2; ++c) {
        callers.emplace_back([&, c] {
            for (int i = 0; publishing && i < 10000; ++i) {
                const std::string id = std::to_string(c) + "-" + std::to_string(i);
                const std::string answer = httpExchange(
                    port, postRequest(port, "/UpdateServiceProxySkeleton/init.svc", "domId=" + id), 10000ms);
                ++calls;
                if (statusOf(answer) != 200 || bodyOf(answer).find(id) == std::string::npos) ++failedCalls;
            }
        });
    }

    // Every socket is read on its own thread, so that no client falls behind while others are read.
    std::vector<std::vector<int>> received(kSockets);
    std::vector<std::thread> readers;
    for (int s = 0; s < kSockets; ++s) {
        readers.emplace_back([&, s] {
            while (received[s].size() < static_cast<size_t>(kEvents)) {
                const auto frame = sockets[s]->readFrame(15000ms);
                if (!frame) break;
                const auto at = frame->payload.find("\"sequence\":\"");
                // The listener's own control events carry no sequence number.
                if (at != std::string::npos)
                    received[s].push_back(std::atoi(frame->payload.c_str() + at + 12));
            }
        });
    }
    for (int n = 0; n < kEvents; ++n) {
        publishEvent("loadEvent",
                     "<Event><Type>Load</Type><Sequence>" + std::to_string(n) + "</Sequence></Event>");
        if (n % 50 == 49) std::this_thread::sleep_for(100ms);
    }
    for (std::thread& reader : readers) reader.join();
    publishing = false;
    for (std::thread& caller : callers) caller.join();

    std::vector<int> expected;
    for (int n = 0; n < kEvents; ++n) expected.push_back(n);
    size_t complete = 0;
    for (int s = 0; s < kSockets; ++s) {
        EXPECT_EQ(received[s], expected) << "socket " << s;
        complete += received[s] == expected ? 1 : 0;
    }
    std::printf(
        "web sockets: %d open, %d events each, %zu received all in order; %ld calls meanwhile, %ld "
        "failed\n",
        kSockets, kEvents, complete, calls.load(), failedCalls.load());
    EXPECT_GT(calls.load(), 0);
    EXPECT_EQ(failedCalls.load(), 0);
}

}  // namespace
}  // namespace reliability
