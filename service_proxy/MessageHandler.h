// HCI::MessageHandler and the request/reply calls over the agent's bus: every request gets its own
// private "target://" reply topic and a one-shot sink subscribed to it before the request is sent, so
// concurrent calls never see each other's replies. The bus delivers on its own threads; the waiting
// worker and the delivering thread meet only in the handler's mutex.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "IMessageSink.h"
#include "ISerializable.h"
#include "LocalMessage.h"
#include "UUId.h"

namespace HCI {

// A time-out meaning "no limit".
inline constexpr int32_t WAIT_FOREVER = -1;

class MessageHandler : public IMessageSink {
  public:
    MessageHandler();
    // Unsubscribes from every topic; returns only once no delivery to this handler is running, so a
    // late reply can never reach a destroyed handler.
    ~MessageHandler() override;
    MessageHandler(const MessageHandler&) = delete;
    MessageHandler& operator=(const MessageHandler&) = delete;

    // Keeps the message as the reply (a reply not yet taken is replaced) and wakes the waiter.
    void receive(std::shared_ptr<LocalMessage> message) override;
    // Waits once, up to timeoutSeconds (WAIT_FOREVER: no limit), unless a reply is already there, and
    // takes the reply: empty when none came. Ends early, empty, when cancelAllWaits is called.
    std::shared_ptr<LocalMessage> waitForReply(int32_t timeoutSeconds);
    // Ends the wait in progress on this handler, and any later one, without a reply.
    void cancelWait();

  private:
    std::mutex lock;
    std::condition_variable replied;
    std::shared_ptr<LocalMessage> reply;
    bool cancelled = false;
};

// Ends every wait in progress without a reply, and makes later waits return at once, until allowWaits.
// The server front calls it when it stops: a worker waiting for a service that never answers would
// otherwise hold the stop for the whole reply time-out.
void cancelAllWaits();
// Lets waits run their full time again; the server front calls it when it starts.
void allowWaits();

// Sends the request to targetTopic with messageType = operation, on a fresh private reply topic, and
// returns the handler already subscribed to that topic.
std::shared_ptr<MessageHandler> postRequest(std::string targetTopic, std::string operation,
                                            std::shared_ptr<ISerializable> payload, UUId correlationId);

// postRequest, then waitForReply; the handler is released (and unsubscribed) before returning. The
// reply, or empty when none came within timeoutSeconds.
std::shared_ptr<LocalMessage> sendAndWait(std::string targetTopic, std::string operation,
                                          std::shared_ptr<ISerializable> payload, int32_t timeoutSeconds,
                                          UUId correlationId);

}  // namespace HCI
