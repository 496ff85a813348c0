// A web socket client that stops reading while events keep coming, against the real plug-in loaded by this
// process acting as the agent, with events published on its bus: the write stall ends it, and the other
// socket on its loop keeps getting every event.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "MessageDispatcher.h"
#include "ReliabilitySupport.h"

namespace reliability {
namespace {

using Clock = std::chrono::steady_clock;

// The bytes the kernel holds to send on the connection from 127.0.0.1:localPort to remotePort (the
// tx_queue of /proc/net/tcp); -1 when the table cannot be read or has no such connection.
long kernelSendQueue(int localPort, int remotePort) {
    FILE* table = std::fopen("/proc/net/tcp", "r");
    if (table == nullptr) return -1;
    char line[512];
    long queued = -1;
    if (std::fgets(line, sizeof line, table) != nullptr) {  // the column names
        while (std::fgets(line, sizeof line, table) != nullptr) {
            unsigned local = 0, remote = 0, state = 0;
            unsigned long tx = 0;
            if (std::sscanf(line, " %*d: %*x:%x %*x:%x %x %lx", &local, &remote, &state, &tx) == 4 &&
                static_cast<int>(local) == localPort && static_cast<int>(remote) == remotePort) {
                queued = static_cast<long>(tx);
            }
        }
    }
    std::fclose(table);
    return queued;
}

class WebSocketStall : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(MessageDispatcher::getInstance()->drain(5000));
        std::string error;
        ASSERT_TRUE(plugin.start(error)) << error;
    }
    std::string origin() const { return plugin.origin(); }

    BusService service;
    InProcessPlugin plugin;
};

// A client that stops reading while events keep coming is ended once its queued bytes have not moved
// for the write stall (5 s), well before its backlog reaches the bound; the other socket on the same
// loop gets every event, in order, before and after.
TEST_F(WebSocketStall, AReaderThatStopsIsEndedAtTheWriteStallWhileItsLoopServesTheOther) {
    std::atomic<int> lastSeen{-1};
    std::atomic<bool> inOrder{true};
    std::atomic<bool> readerDone{false};
    Client reader(plugin.port());
    ASSERT_TRUE(reader.send(upgradeRequest(kEventsPath, origin())));
    ASSERT_EQ(reader.readHead().rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u);
    // Both sockets go to the same loop: a loop takes 64 before the next one starts.
    const int stalled = openRawEvents(plugin.port(), origin(), 4096);
    ASSERT_GE(stalled, 0);

    std::thread reading([&] {
        while (!readerDone) {
            const auto frame = reader.readFrame(500ms);
            if (!frame) continue;
            const size_t at = frame->payload.find("\"seq\":\"");
            if (at == std::string::npos) continue;  // the control event
            const int seq = std::atoi(frame->payload.c_str() + at + 7);
            if (seq != lastSeen + 1) inOrder = false;
            lastSeen = seq;
        }
    });

    // Bursts of 64 KiB until the kernel takes no more for the stalled client (its send queue stops
    // growing), so that a little waits in the agent, then a trickle: the backlog stays far below the
    // bound, and only the stall can end the connection.
    const int stalledPort = loopback::localPort(stalled);
    int sequence = 0;
    long kernelQueued = 0;
    int flatBursts = 0;
    for (int burst = 0; burst < 200 && flatBursts < 2; ++burst) {
        for (int i = 0; i < 16; ++i) publishEvent("progress", eventXml(sequence++, 4000));
        ASSERT_TRUE(MessageDispatcher::getInstance()->drain(5000));
        std::this_thread::sleep_for(50ms);
        long now = kernelSendQueue(plugin.port(), stalledPort);
        ASSERT_GE(now, 0) << "no server end of the stalled connection in /proc/net/tcp";
        // A queue that did not grow may only mean that a loop of a busy machine has not written the
        // burst yet: it counts as full once it still has not grown a while later.
        if (now <= kernelQueued) {
            std::this_thread::sleep_for(400ms);
            now = kernelSendQueue(plugin.port(), stalledPort);
        }
        flatBursts = now > kernelQueued ? 0 : flatBursts + 1;
        kernelQueued = std::max(kernelQueued, now);
    }
    ASSERT_EQ(flatBursts, 2) << "the kernel kept taking bytes: " << kernelQueued;
    const int burstEvents = sequence;
    const auto burstDone = Clock::now();
    while (Clock::now() - burstDone < 8s) {
        publishEvent("progress", eventXml(sequence++, 1000));
        std::this_thread::sleep_for(250ms);
    }
    ASSERT_TRUE(MessageDispatcher::getInstance()->drain(5000));

    // Eight seconds after its bytes stopped moving, the stalled client finds the end after what it had.
    const Drained stalledGot = drainUntilEnd(stalled, 3s);
    close(stalled);
    EXPECT_TRUE(stalledGot.ended) << "the stalled client was still served after " << stalledGot.bytes.size()
                                  << " bytes";
    std::printf("kernel send queue %ld bytes after %d events; the stalled client got %zu bytes\n",
                kernelQueued, burstEvents, stalledGot.bytes.size());
    const size_t lastSeq = stalledGot.bytes.rfind("\"seq\":\"");
    const int stalledLast =
        lastSeq == std::string::npos ? -1 : std::atoi(stalledGot.bytes.c_str() + lastSeq + 7);
    EXPECT_LT(stalledLast, sequence - 1) << "it got every event: it was never stalled";

    const auto until = Clock::now() + 5s;
    while (lastSeen != sequence - 1 && Clock::now() < until) std::this_thread::sleep_for(10ms);
    readerDone = true;
    reading.join();
    EXPECT_EQ(lastSeen.load(), sequence - 1);
    EXPECT_TRUE(inOrder.load());
}

}  // namespace
}  // namespace reliability
