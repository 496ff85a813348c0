// A stand-in for the update service on the real bus: a sink subscribed to the service's target topics
// that records every request and either answers it at once, as a script says, or holds it until the test
// answers. Its receive runs on bus threads; every member is guarded by one mutex.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "IMessageSink.h"
#include "ISerializable.h"
#include "LocalMessage.h"

namespace servicetest {

// One reply to send: its message type and its payload (which may be missing or of any kind).
struct Answer {
    std::string messageType;
    std::shared_ptr<ISerializable> payload;
};

// A payload that is not an XMLPayload.
struct OtherPayload : ISerializable {
    std::string getTypeName() const override { return "OtherPayload"; }
};

std::shared_ptr<ISerializable> xmlPayload(const std::string& xml);
// The XML text a request carries; empty when its payload is no XMLPayload.
std::string requestXml(const LocalMessage& request);

class TestResponder : public IMessageSink {
  public:
    // The answers to one request, sent in order; none holds the request for the test to answer.
    using Script = std::function<std::vector<Answer>(const LocalMessage& request)>;

    explicit TestResponder(std::string topic = "target:/OrvikUpdater/UpdateServiceProxySkeleton/v0_7/*");
    ~TestResponder() override;

    void setScript(Script script);
    // Answers with one reply of this type carrying this XML.
    void answerAlways(const std::string& messageType, const std::string& xml);
    // Every request from now on is held.
    void holdAll();

    // Waits (at most 10 seconds) until count requests have arrived in all.
    bool waitForRequests(std::size_t count);
    std::vector<std::shared_ptr<LocalMessage>> requests();

    // Publishes an answer on the request's reply topic.
    static void reply(const LocalMessage& request, const Answer& answer);

  private:
    void receive(std::shared_ptr<LocalMessage> message) override;

    std::mutex lock;
    std::condition_variable arrived;
    Script script;
    std::vector<std::shared_ptr<LocalMessage>> received;
};

}  // namespace servicetest
