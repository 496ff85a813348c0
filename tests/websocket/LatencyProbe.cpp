// websocket_latency_probe: measures how long a queued message takes to reach a client over loopback,
// from the listener's send to the whole frame read by the client, with sends landing at random points
// of the idle wait. Not a test: it prints the figures (microseconds) and exits.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

#include "tests/websocket/EngineHarness.h"

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 500;
    harness::Server server(0, 0);
    if (!server.started()) {
        std::fprintf(stderr, "the engine did not start\n");
        return 1;
    }
    testsupport::Client client(server.port);
    client.send(testsupport::upgradeRequest("/probe.ws"));
    if (client.readHead().rfind("HTTP/1.1 101", 0) != 0 || !server.journal.waitFor("open")) {
        std::fprintf(stderr, "the web socket did not open\n");
        return 1;
    }
    auto listener = server.listener();
    std::mt19937 random(42);
    std::uniform_int_distribution<int> pause(0, 25000);
    std::vector<double> micros;
    for (int i = 0; i < rounds; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(pause(random)));
        const auto sent = std::chrono::steady_clock::now();
        listener->send("m");
        const auto frame = client.readFrame();
        if (!frame) {
            std::fprintf(stderr, "frame %d did not arrive\n", i);
            return 1;
        }
        micros.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - sent).count());
    }
    std::sort(micros.begin(), micros.end());
    auto at = [&](double q) { return micros[static_cast<size_t>(q * (micros.size() - 1))]; };
    std::printf("%d messages: min %.0f us, median %.0f us, p99 %.0f us, max %.0f us\n", rounds,
                micros.front(), at(0.5), at(0.99), micros.back());
    return 0;
}
