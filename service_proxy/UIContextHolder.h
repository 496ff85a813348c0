// UIContextHolder: the UI contexts of the HTML interface, one shared UI descriptor per context key (a
// request's "sessionId", or the default UI type's name). Contexts are only ever added: never replaced,
// removed or expired. Every engine worker uses it at once; one mutex guards the map for each access
// only, never while a descriptor is built or read.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "service_proxy/UIDescriptor.h"

// One UI context: the descriptor, shared by the holder and every request using it.
using UIContext = std::shared_ptr<UIDescriptor>;

class UIContextHolder {
  public:
    // The process-wide holder, alive from library load to unload.
    static UIContextHolder& getInstance();

    UIContextHolder() = default;
    virtual ~UIContextHolder();
    UIContextHolder(const UIContextHolder&) = delete;
    UIContextHolder& operator=(const UIContextHolder&) = delete;

    // Stores the context unless the key already has one (the existing context stays).
    void putContext(std::string key, UIContext context);
    // The context stored under key, or an empty pointer.
    UIContext getContext(const std::string& key);

  private:
    std::mutex lock;
    std::map<std::string, UIContext> contexts;
};
