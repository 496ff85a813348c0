// The receiver of every request that is neither a service call nor a web socket: the UI's own files.
// It holds the document root chosen at start and answers with a type-2 message, which makes the front
// let the engine serve the URI as a file. The root is set before the engine starts and does not change
// while it runs, so every loop reads it at once without a lock (a lock taken by each file request of
// every loop would queue them on one another).
#pragma once

#include <string>

#include "request/MessageReceiver.h"

class ResourcesStorage : public MessageReceiver {
  public:
    // The process-wide instance, alive from library load to unload.
    static ResourcesStorage& getInstance();

    ResourcesStorage() = default;
    ~ResourcesStorage() override = default;
    ResourcesStorage(const ResourcesStorage&) = delete;
    ResourcesStorage& operator=(const ResourcesStorage&) = delete;

    // The content is the document root (without one trailing separator) followed by the URI with every
    // '/' turned into '\\'. The parameters and the sender are not used.
    MessagePtr handle(std::string parameters, std::string uri, MessageSenderPtr sender,
                      int32_t responseCoding) override;

    // Called once per start, before the engine runs.
    void setDocumentRoot(std::string documentRoot);
    // The root as set by the last start; empty before. Not locked: only read while the server runs.
    const std::string& getDocumentRoot() const { return documentRoot_; }

  private:
    std::string documentRoot_;
};
