// Static resources: maps a URI below the document root to the file path a type-2 message carries. The
// engine serves the file itself from its own "document_root" option; this content is informational and
// keeps the agent's original '\\' separators.
#include "front/ResourcesStorage.h"

#include <memory>
#include <utility>

ResourcesStorage& ResourcesStorage::getInstance() {
    static ResourcesStorage instance;
    return instance;
}

void ResourcesStorage::setDocumentRoot(std::string documentRoot) {
    documentRoot_ = std::move(documentRoot);
}

MessagePtr ResourcesStorage::handle(std::string /*parameters*/, std::string uri, MessageSenderPtr /*sender*/,
                                    int32_t /*responseCoding*/) {
    std::string relativePath;
    relativePath.reserve(uri.size());
    for (char c : uri) relativePath.push_back(c == '/' ? '\\' : c);

    std::string root = documentRoot_;
    if (!root.empty() && (root.back() == '/' || root.back() == '\\')) root.pop_back();

    return std::make_shared<Message>(Message::ServeFile, root + relativePath);
}
