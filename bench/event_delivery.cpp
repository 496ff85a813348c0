// event_delivery: how long an update-service event takes from its publication on the agent's bus to its
// frame arriving at web socket clients. This process is the agent (libagenthost, the plug-in loaded and
// started through PF_initPlugin), holds the open web sockets on 127.0.0.1, publishes timestamped events
// at a fixed rate for a fixed time, and, in the same run, times a bare TCP echo round trip as the peer.
// Usage: event_delivery PLUGIN SOCKETS RATE SECONDS SAMPLES_OUT. Prints the figures; exits 1 on a fault.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ConfigurationManager.h"
#include "LocalMessage.h"
#include "Logger.h"
#include "MessageDispatcher.h"
#include "bench/frame_readers.h"
#include "host/program/ListeningPorts.h"
#include "host/program/PluginHost.h"
#include "service_proxy/XMLPayload.h"

namespace {

using benchframes::Clock;
using benchframes::nowNanos;
using benchframes::percentile;
using namespace std::chrono_literals;

// Runs the agent and its web socket clients in one process, so publication and arrival are read
// from the same steady clock. Control goes from plug-in start to opening the sockets, warm-up
// events, a drain, then the measured load, with the echo peer running beside it. The publisher
// thread stores each event's send time under its sequence number, and the frame readers look that
// number up to get a delay. The topic falls under the wildcard pattern the listeners subscribe to,
// so each subscribed socket is due a copy of every event.
const std::string kEventTopic = "event:/OrvikUpdater/UpdateServiceProxySkeleton/v0_7/benchTick";

// Returns a connected socket the caller must close, or -1. The five-second receive timeout makes a
// silent peer look like a failed read instead of blocking the program for good.
int connectLoopback(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    timeval timeout{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    const int on = 1;
    // Sends small messages at once; otherwise Nagle's algorithm could hold them back and add its
    // delay to the measured times.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

// One client end of the events socket: the upgrade, then server frames parsed as they come in.
struct EventClient : benchframes::FrameStream {
    // False means the connection, the request or the upgrade failed. The descriptor may still be
    // open then, and main closes it with the others.
    bool open(int port) {
        fd = connectLoopback(port);
        if (fd < 0) return false;
        const std::string request =
            "GET /UpdateServiceProxySkeleton/allEvents.ws HTTP/1.1\r\nHost: 127.0.0.1:" +
            std::to_string(port) +
            "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
            "Sec-WebSocket-Version: 13\r\n\r\n";
        if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
            return false;
        // The response head may arrive in several pieces, so reading goes on until its blank line
        // is in the buffer.
        while (buffer.find("\r\n\r\n") == std::string::npos) {
            if (!readMore()) return false;
        }
        const bool upgraded = buffer.rfind("HTTP/1.1 101", 0) == 0;
        // Only the head is removed, the 4 being the blank line's own bytes. Frames that came in
        // the same read stay in the buffer for takeFrames.
        buffer.erase(0, buffer.find("\r\n\r\n") + 4);
        return upgraded;
    }
};

// Warm-up events carry -1, which readArrivals skips as a negative number, so a late one cannot
// count as a measured frame.
void publish(long seq) {
    CommonMessageProperties properties;
    properties.messageType = "BenchTick";
    properties.targetTopic = kEventTopic;
    auto message = std::make_shared<LocalMessage>(properties);
    message->setPayload(std::make_shared<XMLPayload>("<Event><Type>BenchTick</Type><seq>" +
                                                     std::to_string(seq) + "</seq></Event>"));
    MessageDispatcher::getInstance()->send(message);
}

// The peer: a bare TCP echo on 127.0.0.1, one connection, the same rate and duration; round trips in us.
std::vector<double> echoRoundTrips(int rate, int seconds, std::atomic<bool>& failed) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port; getsockname then writes the chosen one into
    // address for the client to connect to.
    socklen_t length = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        failed = true;
        close(listener);
        return {};
    }
    std::thread echo([listener] {
        const int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) return;
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        char bytes[256];
        // Ends when the client closes its end, as recv then returns 0.
        for (ssize_t count; (count = recv(fd, bytes, sizeof bytes, 0)) > 0;) {
            if (send(fd, bytes, static_cast<size_t>(count), MSG_NOSIGNAL) != count) break;
        }
        close(fd);
    });
    std::vector<double> micros;
    const int fd = connectLoopback(ntohs(address.sin_port));
    if (fd >= 0) {
        const std::string message(48, 'e');
        const auto period = std::chrono::nanoseconds(1'000'000'000 / rate);
        auto next = Clock::now();
        for (int i = 0; i < rate * seconds; ++i) {
            // Steps along a fixed timetable, not from the end of the last round trip, so delays
            // don't add up. At rate 200 the period is 5,000,000 ns; a late round is followed at
            // once by the next until the timetable is met again.
            next += period;
            std::this_thread::sleep_until(next);
            const int64_t sent = nowNanos();
            if (send(fd, message.data(), message.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(message.size())) {
                failed = true;
                break;
            }
            size_t got = 0;
            char bytes[256];
            // TCP keeps no message boundaries, so the 48 bytes may return in parts; the round trip
            // ends with the last of them.
            while (got < message.size()) {
                const ssize_t count = recv(fd, bytes, sizeof bytes, 0);
                if (count <= 0) break;
                got += static_cast<size_t>(count);
            }
            if (got < message.size()) {
                failed = true;
                break;
            }
            micros.push_back(static_cast<double>(nowNanos() - sent) / 1000.0);
        }
        // Must come before the join below, since this close is what ends the echo thread's receive
        // loop.
        close(fd);
    } else {
        failed = true;
    }
    echo.join();
    close(listener);
    return micros;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s PLUGIN SOCKETS RATE SECONDS SAMPLES_OUT\n", argv[0]);
        return 2;
    }
    const std::string pluginPath = argv[1];
    // Open web sockets hold no engine worker, so their number is bounded only by descriptors.
    const int socketCount = std::clamp(std::atoi(argv[2]), 1, 2000);
    const int rate = std::clamp(std::atoi(argv[3]), 1, 10000);
    const int seconds = std::clamp(std::atoi(argv[4]), 1, 120);
    const std::string samplesPath = argv[5];
    signal(SIGPIPE, SIG_IGN);

    char pattern[] = "/tmp/pserver-bench-events-XXXXXX";
    // mkdtemp fills in the X's in place, which is why the pattern is a writable array.
    if (mkdtemp(pattern) == nullptr) return 1;
    const std::filesystem::path folder = pattern;
    std::filesystem::create_directories(folder / "config");
    std::filesystem::create_directories(folder / "logs");
    std::filesystem::create_directories(folder / "docs" / "ux");
    // The directories and the document root are set before the plug-in loads, so its start-up
    // already sees the temporary folder.
    Logger::setLogDirectory((folder / "logs").string());
    ConfigurationManager::setConfigDirectory((folder / "config").string());
    ConfigurationManager::getDefaultInstance(MachineScope)
        ->setOverride("PServer/DocumentRoot", (folder / "docs").string() + "/");

    int status = 0;
    {
        // The enclosing block ends this object's life before the final drain and the removal of
        // the folder.
        PluginHost plugin;
        std::string error;
        if (!plugin.load(pluginPath, error) || !plugin.createComponent(error) ||
            !plugin.startComponent(error)) {
            std::fprintf(stderr, "the plug-in did not start: %s\n", error.c_str());
            std::filesystem::remove_all(folder);
            return 1;
        }
        int port = 0;
        // Tries for about two seconds, 100 times 20 ms; a port still 0 after that makes opened
        // false below.
        for (int i = 0; i < 100 && port == 0; ++i) {
            const auto ports = ownListeningPorts();
            if (!ports.empty()) port = ports.front();
            if (port == 0) std::this_thread::sleep_for(20ms);
        }

        std::vector<EventClient> clients(static_cast<size_t>(socketCount));
        bool opened = port != 0;
        // After the first failure the short circuit leaves the remaining clients unopened, with fd
        // at -1.
        for (auto& client : clients) opened = opened && client.open(port);

        // Every listener is subscribed once its socket has carried one event. The size of that frame (head
        // and payload) is what the floor program writes.
        std::vector<std::string> texts;
        std::vector<size_t> frameSizes;
        for (auto& client : clients) {
            // An event published before a listener has subscribed does not reach it, so each try
            // publishes a new one and waits up to 100 ms, 50 times at most.
            for (int attempt = 0; opened && attempt < 50; ++attempt) {
                publish(-1);
                pollfd one{client.fd, POLLIN, 0};
                if (poll(&one, 1, 100) > 0 && client.readMore()) {
                    client.takeFrames(texts, &frameSizes);
                    if (!texts.empty()) break;
                }
            }
            opened = opened && !texts.empty();
            texts.clear();
        }
        if (!opened) {
            std::fprintf(stderr, "the %d web sockets did not all open and receive\n", socketCount);
            status = 1;
        }
        // Each of those first events went to every socket already open: up to a million frames that the
        // bus and the loops may still be delivering. Measured events would wait behind them, so they are
        // read away until every socket has been quiet for 300 ms (10 s at the most).
        if (status == 0) {
            std::vector<pollfd> polls;
            for (const auto& client : clients) polls.push_back({client.fd, POLLIN, 0});
            const auto drainUntil = Clock::now() + 10s;
            while (Clock::now() < drainUntil && poll(polls.data(), polls.size(), 300) > 0) {
                for (size_t k = 0; k < polls.size(); ++k) {
                    if ((polls[k].revents & POLLIN) == 0) continue;
                    // poll ignores negative descriptors, so a closed socket stops waking the loop
                    // while the indexes of polls and clients stay matched.
                    if (!clients[k].readMore()) polls[k].fd = -1;
                    // Parsing while draining leaves at most an incomplete frame in the buffer, so
                    // the measured reading starts at the right frame boundary.
                    clients[k].takeFrames(texts, nullptr);
                    texts.clear();
                }
            }
        }

        const long total = static_cast<long>(rate) * seconds;
        // Sized once for the whole run because atomics cannot be moved; the publisher writes the
        // slots while reader threads load them.
        std::vector<std::atomic<int64_t>> publishedAt(static_cast<size_t>(total));
        std::vector<double> eventMicros;
        std::vector<double> echoMicros;
        std::atomic<bool> echoFailed{false};
        long missing = 0;
        if (status == 0) {
            std::atomic<bool> publishing{true};
            std::thread publisher([&] {
                const auto period = std::chrono::nanoseconds(1'000'000'000 / rate);
                auto next = Clock::now();
                for (long seq = 0; seq < total; ++seq) {
                    next += period;
                    std::this_thread::sleep_until(next);
                    // Stored before publishing, so a reader that sees the frame finds its time
                    // already there, and the delay includes the publish call itself.
                    publishedAt[static_cast<size_t>(seq)].store(nowNanos());
                    publish(seq);
                }
                publishing = false;
            });
            std::thread echo([&] { echoMicros = echoRoundTrips(rate, seconds, echoFailed); });

            // Bounded: the load's own time and two seconds for the last frames.
            std::vector<benchframes::FrameStream> streams(clients.begin(), clients.end());
            benchframes::Arrivals arrivals = benchframes::readArrivals(
                streams, total, publishedAt, Clock::now() + std::chrono::seconds(seconds + 2));
            const long received = arrivals.received;
            eventMicros = std::move(arrivals.micros);
            // One frame per event and socket: 100 events a second for 10 s over 50 sockets makes
            // 50,000.
            const long expected = total * socketCount;
            // Both threads use locals by reference, and echoMicros is complete only after its
            // thread has been joined.
            publisher.join();
            echo.join();
            missing = expected - received;
        }
        for (auto& client : clients) {
            if (client.fd >= 0) close(client.fd);
        }
        plugin.stopComponent();
        plugin.unload();

        if (status == 0) {
            // Written before percentile sorts the vectors in place, so the samples keep the order
            // in which they were collected. If the file cannot be opened, the figures are still
            // printed.
            if (FILE* out = std::fopen(samplesPath.c_str(), "w")) {
                for (double value : eventMicros) std::fprintf(out, "event %.1f\n", value);
                for (double value : echoMicros) std::fprintf(out, "echo %.1f\n", value);
                std::fclose(out);
            }
            const size_t eventCount = eventMicros.size();
            const double eventMedian = percentile(eventMicros, 0.5);
            // The rank is cut down to a whole index: for 1000 samples, 0.99 times 999 is 989.01,
            // so element 989 is taken.
            const double eventP99 = percentile(eventMicros, 0.99);
            const double echoMedian = percentile(echoMicros, 0.5);
            const double echoP99 = percentile(echoMicros, 0.99);
            std::printf("events: %zu frames (%ld missing) over %d sockets at %d events/s for %d s\n",
                        eventCount, missing, socketCount, rate, seconds);
            // Sizes were recorded only during warm-up, so this is the last warm-up frame; measured
            // frames with longer sequence numbers can be slightly larger.
            std::printf("frame size: %zu bytes\n", frameSizes.empty() ? size_t{0} : frameSizes.back());
            // The last element is the maximum because the percentile calls above left the vector
            // sorted.
            std::printf("event delivery: median %.0f us, p99 %.0f us, max %.0f us\n", eventMedian, eventP99,
                        eventMicros.empty() ? 0.0 : eventMicros.back());
            std::printf("bare TCP echo round trip: median %.0f us, p99 %.0f us (%zu round trips)\n",
                        echoMedian, echoP99, echoMicros.size());
            // A zero median or p99, as with no echo samples, prints a ratio of 0 instead of
            // dividing by zero.
            std::printf("ratio event/echo: median %.1f, p99 %.1f\n",
                        echoMedian > 0 ? eventMedian / echoMedian : 0.0,
                        echoP99 > 0 ? eventP99 / echoP99 : 0.0);
            // A single missing frame is enough for exit status 1, though the figures have been
            // printed.
            if (missing != 0 || echoFailed) status = 1;
        }
    }
    MessageDispatcher::getInstance()->drain(5000);
    std::error_code ignored;
    // The error_code form does not throw, so a failed clean-up leaves the exit status as it was.
    std::filesystem::remove_all(folder, ignored);
    return status;
}
