// HCServiceProxyFunctor: answers a service call by filling the catalogue row's XML template with the
// request's escaped parameters, sending it to the update service over the agent's bus and returning the
// service's reply XML. One object serves every request for its key on many engine workers at once: all
// per-call state is local and the catalogue copy it owns is read-only.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "LocalMessage.h"
#include "service_proxy/Builder.h"
#include "service_proxy/Functor.h"
#include "service_proxy/HCServiceProxyConfig.h"
#include "service_proxy/ReflectiveObject.h"

// How long one call waits for the update service's reply, unless its functor was told otherwise.
inline constexpr int32_t REPLY_TIMEOUT_SECONDS = 600;

// The update service's request topics: this prefix followed by the operation name.
inline constexpr const char* UPDATE_SERVICE_TARGET_PREFIX =
    "target:/OrvikUpdater/UpdateServiceProxySkeleton/v0_7/";

// Thrown (as std::logic_error) when a functor has no catalogue.
inline constexpr const char* CONFIGURATION_MISSING_MESSAGE =
    "The proxy configuration was not initializated..";

class HCServiceProxyFunctor : public Functor, public ReflectiveObject {
  public:
    HCServiceProxyFunctor();
    ~HCServiceProxyFunctor() override;

    // Fills the key's template with the parameters, sends it and returns the reply (see sendRequest).
    // Failures are converted by rethrowConverted.
    std::string execute(ParameterMap parameters, std::string key, std::string request) override;

    // Sends requestXml as operation to the update service and waits up to the reply time-out.
    std::string sendRequest(const std::string& requestXml, const std::string& operation);

    // The reply time-out of this functor's calls from now on, in whole seconds (REPLY_TIMEOUT_SECONDS
    // until set). Tests shorten it so that a wait and its expiry can be watched.
    void setReplyTimeoutSeconds(int32_t seconds) { replyTimeoutSeconds.store(seconds); }
    int32_t getReplyTimeoutSeconds() const { return replyTimeoutSeconds.load(); }

    // Every "{name}" of a parameter replaced by its escaped value, then every placeholder left unfilled
    // removed.
    static std::string fillTemplate(const std::string& xmlTemplate, const ParameterMap& parameters);
    // The value with < > & ' " written as XML entities and { } as "%7B" / "%7D".
    static std::string escapeValue(const std::string& value);
    // The browser's answer for a reply message: "SUCCESS" gives its XML, "ERROR" / "CRITICAL" throw
    // std::logic_error with its XML, any other type gives the empty text. A missing reply, or one whose
    // payload is missing or not an XMLPayload, throws the "Unexpected Error" Status document.
    static std::string replyText(const std::shared_ptr<LocalMessage>& reply);

  protected:
    // The catalogue entry of key: std::logic_error CONFIGURATION_MISSING_MESSAGE without a catalogue,
    // HCServiceProxyConfigNotFoundException for an unknown key.
    HCServiceProxyConfigEntry entryFor(const std::string& key) const;
    // Call inside a catch (...) block: rethrows the exception being handled as the browser should see it.
    // A missing key becomes the Status document of its text, a std::logic_error passes as a copy, anything
    // else becomes the "Unexpected Error" Status document.
    [[noreturn]] static void rethrowConverted();

    std::shared_ptr<HCServiceProxyConfig> config;

  private:
    std::atomic<int32_t> replyTimeoutSeconds{REPLY_TIMEOUT_SECONDS};
};

// Registered under "HCServiceProxyFunctor".
struct BuilderHCServiceProxyFunctor : NamedBuilder<HCServiceProxyFunctor> {
    BuilderHCServiceProxyFunctor() : NamedBuilder("HCServiceProxyFunctor") {}
};
