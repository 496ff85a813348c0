// Memory of web socket clients that do not keep up, against the real plug-in loaded by this process acting
// as the agent, with events published on its bus: a client that pings fast and reads slowly, and five slow
// readers under an event flood; what the agent holds for them is bounded and the connections end. The
// trials read this process's resident size, which means something only in an optimised build without
// sanitizers: they are built there alone (label release_trial).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "MessageDispatcher.h"
#include "ReliabilitySupport.h"
#include "tests/support/ClientFrames.h"

namespace reliability {
namespace {

using Clock = std::chrono::steady_clock;

// The last frame of a stream of unmasked server frames, when the stream ends on a whole frame.
std::optional<std::string> lastFrame(const std::string& bytes) {
    size_t at = 0;
    std::optional<std::string> last;
    while (at + 2 <= bytes.size()) {
        const auto length7 = static_cast<uint8_t>(bytes[at + 1]) & 0x7F;
        size_t head = 2;
        uint64_t length = length7;
        if (length7 >= 126) {
            head += length7 == 126 ? 2 : 8;
            if (at + head > bytes.size()) return std::nullopt;
            length = 0;
            for (size_t i = at + 2; i < at + head; ++i)
                length = (length << 8) | static_cast<uint8_t>(bytes[i]);
        }
        if (at + head + length > bytes.size()) return std::nullopt;
        last = bytes.substr(at, head + length);
        at += head + length;
    }
    return at == bytes.size() ? last : std::nullopt;
}

const std::string kClose1008("\x88\x02\x03\xF0", 4);

class WebSocketBacklog : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(MessageDispatcher::getInstance()->drain(5000));
        std::string error;
        ASSERT_TRUE(plugin.start(error)) << error;
        // Serving, with no socket open: no loop thread, no control timer.
        threadsBefore = settledThreadCount();
    }
    std::string origin() const { return plugin.origin(); }

    BusService service;
    size_t threadsBefore = 0;
    InProcessPlugin plugin;
};

// Before the bound, every ping's pong waited in the agent: 1.5 GiB in 15 s. Now only the latest ping is
// answered while a pong waits, so the agent holds next to nothing; the client takes so little that the
// bytes stop moving, and the connection is ended. Its listener is told: once it has gone, the socket
// loop's and the control timer's threads end as well.
TEST_F(WebSocketBacklog, AClientThatPingsFastAndReadsSlowlyCostsLittleAndIsEnded) {
    const int fd = openRawEvents(plugin.port(), origin(), 0);
    ASSERT_GE(fd, 0);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
    std::string pings;
    while (pings.size() < 64 * 1024) pings += testframes::clientFrame(true, 0x9, std::string(125, 'p'));

    const long before = residentKiB();
    long peak = before;
    bool ended = false;
    const auto start = Clock::now();
    auto nextRead = start + 1s;
    size_t pingBytes = 0;
    char buffer[4096];
    while (!ended && Clock::now() - start < 15s) {
        // A send may take part of the pings: the next one goes on from there, so frames stay whole.
        const size_t at = pingBytes % pings.size();
        const ssize_t sent = ::send(fd, pings.data() + at, pings.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) pingBytes += static_cast<size_t>(sent);
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) ended = true;
        if (sent <= 0) std::this_thread::sleep_for(1ms);
        if (Clock::now() >= nextRead) {
            nextRead += 1s;
            const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) ended = true;
            peak = std::max(peak, residentKiB());
        }
    }
    const auto lasted = Clock::now() - start;
    peak = std::max(peak, residentKiB());
    // A client that did not see the end yet: whatever is left is read; the server has ended it by now.
    if (!ended) ended = drainUntilEnd(fd, 3s).ended;
    close(fd);

    std::printf(
        "pings sent %zu MiB, resident growth %ld KiB, ended after %lld ms\n", pingBytes >> 20, peak - before,
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(lasted).count()));
    RecordProperty("ping_megabytes_sent", static_cast<int>(pingBytes >> 20));
    RecordProperty("resident_growth_kib", static_cast<int>(peak - before));
    RecordProperty("lasted_ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(lasted).count()));
    EXPECT_GT(pingBytes, size_t{64} << 20) << "the client did not ping fast";
    EXPECT_LE(peak - before, 64 * 1024) << "resident KiB before " << before << ", at the most " << peak;
    EXPECT_TRUE(ended) << "the connection still open after " << lasted.count() << " ns";
    EXPECT_EQ(waitForThreadCount(threadsBefore), threadsBefore);
}

// Five readers that take 4 KiB a second while events are published as fast as the bus delivers them:
// each reaches the bound within a few seconds and is ended (with close 1008 when the socket still takes
// it), and from then on the agent grows no more.
TEST_F(WebSocketBacklog, FiveSlowReadersUnderAnEventFloodAreEndedAndMemoryStaysFlat) {
    constexpr int kReaders = 5;
    std::vector<int> readers;
    for (int i = 0; i < kReaders; ++i) {
        const int fd = openRawEvents(plugin.port(), origin(), 4096);
        ASSERT_GE(fd, 0) << i;
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
        readers.push_back(fd);
    }
    std::atomic<bool> flooding{true};
    std::atomic<int> published{0};
    std::thread publisher([&] {
        // Batches the bus delivers before the next: the bus itself holds no pile of events.
        const auto until = Clock::now() + 16s;
        for (int batch = 0; flooding && Clock::now() < until && batch < 50000; ++batch) {
            for (int i = 0; i < 200; ++i) publishEvent("progress", eventXml(published++, 2000));
            MessageDispatcher::getInstance()->drain(5000);
        }
    });

    const long before = residentKiB();
    std::vector<long> samples;  // resident KiB, one a second
    std::vector<std::string> received(kReaders);
    std::vector<bool> ended(kReaders, false);
    const auto start = Clock::now();
    char buffer[1024];
    for (int tick = 0; tick < 15 * 4; ++tick) {
        std::this_thread::sleep_until(start + tick * 250ms);
        for (int i = 0; i < kReaders; ++i) {
            if (ended[i]) continue;
            const ssize_t n = recv(readers[i], buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) received[i].append(buffer, static_cast<size_t>(n));
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                ended[i] = true;
        }
        if (tick % 4 == 3) samples.push_back(residentKiB());
        // An agent that keeps every event for them would take gigabytes: the trial stops well before.
        if (!samples.empty() && samples.back() - before > 512 * 1024) break;
    }
    flooding = false;
    publisher.join();

    // Read what each has left at full speed. The close 1008 goes out only if the socket takes it before the
    // closing drain ends (the peer must read for that); a stream that ends on a close has that one.
    int closedWith1008 = 0;
    for (int i = 0; i < kReaders; ++i) {
        const Drained rest = drainUntilEnd(readers[i], 10s);
        received[i] += rest.bytes;
        EXPECT_TRUE(ended[i] || rest.ended) << "reader " << i << " was not ended";
        const auto last = lastFrame(received[i]);
        if (last && !last->empty() && (*last)[0] == '\x88') {
            EXPECT_EQ(*last, kClose1008) << "reader " << i;
            ++closedWith1008;
        }
        close(readers[i]);
    }
    ASSERT_EQ(samples.size(), 15u) << "resident KiB before " << before << ", then " << samples.back();
    const long afterCap = samples[4];  // five seconds in: every reader has met the bound long before
    const long last = samples.back();
    const long peak = *std::max_element(samples.begin(), samples.end());
    std::printf(
        "events %d, resident KiB before %ld, peak %ld, at 5 s %ld, at 15 s %ld; %d of %d closed with 1008\n",
        published.load(), before, peak, afterCap, last, closedWith1008, kReaders);
    RecordProperty("closed_with_1008", closedWith1008);
    RecordProperty("events_published", published.load());
    RecordProperty("resident_growth_kib", static_cast<int>(peak - before));
    RecordProperty("growth_after_cap_kib", static_cast<int>(last - afterCap));
    EXPECT_GT(published.load(), 20000) << "no flood";
    EXPECT_LE(peak - before, 64 * 1024) << "resident KiB before " << before << ", at the most " << peak;
    EXPECT_LE(last - afterCap, 8 * 1024) << "resident KiB at 5 s " << afterCap << ", at 15 s " << last;
}

}  // namespace
}  // namespace reliability
