// Test ground for the reliability tests: the shared support (temporary folders, raw loopback clients,
// request texts, the agent program as a child process, this process as the agent, thread counts), and
// what only these tests need: an update service of their own on the bus.
// Every wait is bounded; nothing here is shared between threads unless its comment says so.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "IMessageSink.h"
#include "LocalMessage.h"
#include "tests/support/AgentProcess.h"
#include "tests/support/HttpText.h"
#include "tests/support/InProcessAgent.h"
#include "tests/support/LoopbackClient.h"
#include "tests/support/ProcessFigures.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/ThreadCount.h"

namespace reliability {

using namespace std::chrono_literals;

// Folders, files, clients, request texts and the agent program come from the tests' shared support.
using testsupport::bodyOf;
using testsupport::Client;
using testsupport::getRequest;
using testsupport::headOf;
using testsupport::httpExchange;
using testsupport::postRequest;
using testsupport::readAllFiles;
using testsupport::readFile;
using testsupport::referer;
using testsupport::statusOf;
using testsupport::TemporaryFolder;
using testsupport::upgradeRequest;
using testsupport::writeFile;
// The agent program with the real plug-in and the sample update service, as a child.
using AgentChild = testsupport::PluginAgent;

using processfigures::descriptorsOf;
using processfigures::residentKiB;
using threadcount::settledThreadCount;
using threadcount::threadCount;
using threadcount::waitForThreadCount;

extern const char* const kEventsPath;

// The update service as the tests need it: subscribed on the service's request topics, it answers each
// request at once with a "SUCCESS" reply that echoes the request document, or holds it. Deliveries come on
// bus threads; every member is guarded by the lock.
class BusService : public IMessageSink {
  public:
    BusService();
    ~BusService() override;

    void holdAll(bool hold);
    bool waitForHeld(size_t count, std::chrono::milliseconds limit = 10000ms);
    // The held requests, taken out of the service.
    std::vector<std::shared_ptr<LocalMessage>> takeHeld();
    size_t answered();

    // The reply the service sends for a request: SUCCESS, "<Response><echo>REQUEST</echo></Response>".
    static std::shared_ptr<LocalMessage> replyTo(const LocalMessage& request);

  private:
    void receive(std::shared_ptr<LocalMessage> message) override;

    std::mutex lock;
    std::condition_variable arrived;
    bool hold = false;
    size_t answered_ = 0;
    std::vector<std::shared_ptr<LocalMessage>> held;
};

// Publishes one event on the update service's event topic and waits until the bus has delivered it.
void publishEvent(const std::string& name, const std::string& xml);

// An event of the update service whose size the caller sets: its sequence number and padding bytes.
std::string eventXml(int sequence, size_t padding);

// An events socket opened from a raw descriptor (receiveBuffer bytes of receive buffer when not 0), its
// 101 head read byte by byte so that no frame is taken; -1 when the upgrade was not accepted.
int openRawEvents(int port, const std::string& origin, int receiveBuffer);

// Reads the server's bytes as fast as they come until it ends the connection (or the limit passes):
// everything it sent, and whether its end came.
struct Drained {
    std::string bytes;
    bool ended = false;
};
Drained drainUntilEnd(int fd, std::chrono::milliseconds limit);

// The head of an init.svc call that passes every screening and announces a body of `length` bytes, for
// the trials that hold bodies back.
std::string screenedCallHead(int port, size_t length);

// The status of the reply to an events upgrade sent on fd, its head read byte by byte so that no frame
// is taken; 0 when no head came within the limit. The socket stays open (a 101 is a web socket from then on).
int upgradeStatus(int fd, const std::string& origin, int limitMs = 3000);

// This process as the agent, the plug-in loaded through its entry.
using InProcessPlugin = testsupport::InProcessAgent;

}  // namespace reliability
