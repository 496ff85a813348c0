// event_floor: the least that event fan-out can cost on this machine, the floor beside event_delivery. A
// plain program holds SOCKETS loopback connections; at RATE ticks a second for SECONDS its publisher hands
// each tick to one hand-off thread (a lock and a condition variable, as the bus hands an event to the bus
// thread that runs the plug-in's sink), which builds the tick's FRAME_BYTES server text frame once and
// wakes THREADS writer threads (each with its share of the sockets, as the agent's web socket loops share
// theirs), and each writes the frame to each of its sockets. The client ends are read and dated from the
// publisher, as event_delivery dates the agent's frames. No bus, no conversion, no queue per socket.
// Usage: event_floor SOCKETS RATE SECONDS THREADS FRAME_BYTES SAMPLES_OUT. Prints the figures; exits 1 on
// a fault.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/frame_readers.h"

namespace {

using benchframes::Clock;
using benchframes::nowNanos;

// An RFC 6455 text frame from the server (unmasked) of exactly `size` bytes carrying seq.
std::string frameOf(long seq, size_t size) {
    std::string payload = "{\"seq\":\"" + std::to_string(seq) + "\"}";
    const size_t head = size - 2 < 126 ? 2 : 4;
    if (size > head + payload.size()) payload.append(size - head - payload.size(), ' ');
    std::string frame(1, static_cast<char>(0x81));
    if (head == 2) {
        frame += static_cast<char>(payload.size());
    } else {
        frame += static_cast<char>(126);
        frame += static_cast<char>(payload.size() >> 8);
        frame += static_cast<char>(payload.size() & 0xff);
    }
    return frame + payload;
}

// Connected loopback pairs: the server ends (written) and the client ends (read).
bool connectPairs(int count, std::vector<int>& serverEnds,
                  std::vector<benchframes::FrameStream>& clientEnds) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 128) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(listener);
        return false;
    }
    const int on = 1;
    for (int i = 0; i < count; ++i) {
        const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (client < 0 || connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(listener);
            return false;
        }
        const int server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (server < 0) {
            close(listener);
            return false;
        }
        setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        serverEnds.push_back(server);
        clientEnds.push_back({client, {}});
    }
    close(listener);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: %s SOCKETS RATE SECONDS THREADS FRAME_BYTES SAMPLES_OUT\n", argv[0]);
        return 2;
    }
    const int socketCount = std::clamp(std::atoi(argv[1]), 1, 2000);
    const int rate = std::clamp(std::atoi(argv[2]), 1, 10000);
    const int seconds = std::clamp(std::atoi(argv[3]), 1, 120);
    const int threadCount = std::clamp(std::atoi(argv[4]), 1, socketCount);
    const size_t frameBytes = static_cast<size_t>(std::clamp(std::atoi(argv[5]), 32, 65535));
    const std::string samplesPath = argv[6];
    signal(SIGPIPE, SIG_IGN);

    std::vector<int> serverEnds;
    std::vector<benchframes::FrameStream> clientEnds;
    if (!connectPairs(socketCount, serverEnds, clientEnds)) {
        std::fprintf(stderr, "the %d loopback connections did not all open\n", socketCount);
        return 1;
    }

    const long total = static_cast<long>(rate) * seconds;
    std::vector<std::atomic<int64_t>> sentAt(static_cast<size_t>(total));
    // Frames made by the hand-off thread, one per tick; a writer reads those below `ticks`.
    std::vector<std::string> frames(static_cast<size_t>(total));
    std::atomic<long> ticks{0};
    std::atomic<bool> failed{false};
    // Each writer sleeps on its own eventfd, as a loop sleeps in its epoll wait until it is posted to.
    std::vector<int> wakeUps;
    for (int t = 0; t < threadCount; ++t) wakeUps.push_back(eventfd(0, EFD_CLOEXEC));
    std::vector<std::thread> writers;
    for (int t = 0; t < threadCount; ++t) {
        writers.emplace_back([&, t] {
            long written = 0;
            while (written < total) {
                uint64_t count = 0;
                if (read(wakeUps[static_cast<size_t>(t)], &count, sizeof count) != sizeof count) break;
                const long upTo = ticks.load(std::memory_order_acquire);
                for (; written < upTo; ++written) {
                    const std::string& frame = frames[static_cast<size_t>(written)];
                    for (size_t i = static_cast<size_t>(t); i < serverEnds.size();
                         i += static_cast<size_t>(threadCount)) {
                        if (send(serverEnds[i], frame.data(), frame.size(), MSG_NOSIGNAL) !=
                            static_cast<ssize_t>(frame.size()))
                            failed = true;
                    }
                }
            }
        });
    }
    // The one hand-off: the publisher queues the tick and wakes this thread, which makes the frame once and
    // wakes every writer, as the bus thread's call of the plug-in's sink makes the event's frame once and
    // posts it to every loop.
    std::mutex handOffLock;
    std::condition_variable handOffWake;
    long handedOver = 0;  // ticks published, guarded by handOffLock
    std::thread handOff([&] {
        long taken = 0;
        while (taken < total) {
            long upTo;
            {
                std::unique_lock<std::mutex> lock(handOffLock);
                handOffWake.wait(lock, [&] { return handedOver > taken; });
                upTo = handedOver;
            }
            for (; taken < upTo; ++taken) frames[static_cast<size_t>(taken)] = frameOf(taken, frameBytes);
            ticks.store(upTo, std::memory_order_release);
            const uint64_t one = 1;
            for (const int wakeUp : wakeUps) {
                if (write(wakeUp, &one, sizeof one) != sizeof one) failed = true;
            }
        }
    });
    std::thread ticker([&] {
        const auto period = std::chrono::nanoseconds(1'000'000'000 / rate);
        auto next = Clock::now();
        for (long seq = 0; seq < total; ++seq) {
            next += period;
            std::this_thread::sleep_until(next);
            sentAt[static_cast<size_t>(seq)].store(nowNanos());
            {
                std::lock_guard<std::mutex> lock(handOffLock);
                handedOver = seq + 1;
            }
            handOffWake.notify_one();
        }
    });
    benchframes::Arrivals arrivals = benchframes::readArrivals(
        clientEnds, total, sentAt, Clock::now() + std::chrono::seconds(seconds + 2));
    ticker.join();
    handOff.join();
    for (auto& writer : writers) writer.join();
    for (const int fd : serverEnds) close(fd);
    for (const auto& stream : clientEnds) close(stream.fd);
    for (const int wakeUp : wakeUps) close(wakeUp);

    if (FILE* out = std::fopen(samplesPath.c_str(), "w")) {
        for (double value : arrivals.micros) std::fprintf(out, "floor %.1f\n", value);
        std::fclose(out);
    }
    const long missing = total * socketCount - arrivals.received;
    const double median = benchframes::percentile(arrivals.micros, 0.5);
    const double p99 = benchframes::percentile(arrivals.micros, 0.99);
    std::printf(
        "floor: %zu frames of %zu bytes (%ld missing) over %d sockets, one hand-off thread, %d writer "
        "threads, "
        "%d/s for %d s\n",
        arrivals.micros.size(), frameBytes, missing, socketCount, threadCount, rate, seconds);
    std::printf("floor fan-out: median %.0f us, p99 %.0f us\n", median, p99);
    return missing != 0 || failed ? 1 : 0;
}
