// ServiceProxy: the receiver of every ".svc" request. It derives the catalogue key from the URI, splits
// the parameters, finds the request's UI context, calls the functor registered under the key and wraps
// its reply (or failure text) in a Message typed for XML or JSON. handle runs on many engine workers at
// once; the functor table is filled by the start sequence before the server runs and read without a
// lock afterwards (registerFunctor takes the mutex).
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "request/MessageReceiver.h"
#include "service_proxy/Functor.h"

class ServiceProxy : public MessageReceiver {
  public:
    // The process-wide instance, alive from library load to unload.
    static ServiceProxy& getInstance();

    ServiceProxy() = default;
    ~ServiceProxy() override;
    ServiceProxy(const ServiceProxy&) = delete;
    ServiceProxy& operator=(const ServiceProxy&) = delete;

    // parameters: query string and POST body joined by "&"; sender: the request's Socket, whose raw
    // request is passed to the functor.
    MessagePtr handle(std::string parameters, std::string uri, MessageSenderPtr sender,
                      int32_t responseCoding) override;
    // Calls wait for the update service's reply again (HCI::allowWaits).
    void serverStarting() override;
    // Every call still waiting for the update service ends now with the unexpected-error reply, and later
    // ones until the next start at once (HCI::cancelAllWaits).
    void serverStopping() override;

    // Keeps the first functor registered under a key; later registrations of the key change nothing. An
    // empty functor is kept as well and answered like an absent key.
    void registerFunctor(std::string key, FunctorPtr functor);

    // The default UI type from "PServer/DefaultUIType"; set by the start sequence before the server runs.
    void setDefaultUIType(std::string uiType);
    const std::string& getDefaultUIType() const { return defaultUIType; }

    // "UpdateServiceProxySkeleton/init" for ".../UpdateServiceProxySkeleton/init.svc": the last two path
    // segments cut at the last ".svc"; empty when the URI has no ".svc" or no "/".
    static std::string keyFromUri(const std::string& uri);
    // name=value pairs split at "&"; the first occurrence of a name (compared without case) gives the
    // value, URL-decoded; a piece without "=" gives its name with an empty value.
    static ParameterMap parseParameters(const std::string& parameters);

  private:
    std::mutex lock;
    std::string defaultUIType;
    std::map<std::string, FunctorPtr> functors;
};
