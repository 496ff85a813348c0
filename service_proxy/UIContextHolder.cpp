// UIContextHolder: the map of UI contexts under its one mutex.
#include "service_proxy/UIContextHolder.h"

#include <utility>

// Lookup and insert lock separately, so two requests can both miss a key and each build a context.
UIContextHolder& UIContextHolder::getInstance() {
    static UIContextHolder holder;
    return holder;
}

UIContextHolder::~UIContextHolder() = default;

void UIContextHolder::putContext(std::string key, UIContext context) {
    std::lock_guard<std::mutex> guard(lock);
    // The first insert stays; a ServiceProxy::handle call that lost the race still uses its own
    // descriptor.
    contexts.emplace(std::move(key), std::move(context));
}

UIContext UIContextHolder::getContext(const std::string& key) {
    std::lock_guard<std::mutex> guard(lock);
    const auto found = contexts.find(key);
    return found == contexts.end() ? UIContext() : found->second;
}
