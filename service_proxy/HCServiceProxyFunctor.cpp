// HCServiceProxyFunctor: template filling, value escaping, the bus round trip and the conversion of every
// failure into what the browser receives. Registers the builders of every functor class while the library
// loads.
#include "service_proxy/HCServiceProxyFunctor.h"

#include <stdexcept>

#include "UUId.h"
#include "json/ReplaceAll.h"
#include "service_proxy/BuilderRegistry.h"
#include "service_proxy/HCInitClientFunctor.h"
#include "service_proxy/HCServiceProxyConfigNotFoundException.h"
#include "service_proxy/HCSetUserPreferenceFunctor.h"
#include "service_proxy/MessageHandler.h"
#include "service_proxy/Status.h"
#include "service_proxy/XMLPayload.h"

namespace {

// The functor classes the catalogue names, registered once while the library loads, base class first.
// They live here because every functor class derives from this one: whatever links one of them links
// this unit, and with it every registration.
[[maybe_unused]] const int baseSlot =
    BuilderRegistry::getInstance().registerBuilder(new BuilderHCServiceProxyFunctor());
[[maybe_unused]] const int initClientSlot =
    BuilderRegistry::getInstance().registerBuilder(new BuilderHCInitClientFunctor());
[[maybe_unused]] const int setUserPreferenceSlot =
    BuilderRegistry::getInstance().registerBuilder(new BuilderHCSetUserPreferenceFunctor());

}  // namespace

HCServiceProxyFunctor::HCServiceProxyFunctor() : config(std::make_shared<HCServiceProxyConfig>()) {}

HCServiceProxyFunctor::~HCServiceProxyFunctor() = default;

std::string HCServiceProxyFunctor::execute(ParameterMap parameters, std::string key,
                                           std::string /*request*/) {
    try {
        const HCServiceProxyConfigEntry entry = entryFor(key);
        const std::string requestXml = fillTemplate(entry.xmlTemplate, parameters);
        return sendRequest(requestXml, entry.operation);
    } catch (...) {
        rethrowConverted();
    }
}

std::string HCServiceProxyFunctor::sendRequest(const std::string& requestXml, const std::string& operation) {
    auto payload = std::make_shared<XMLPayload>(requestXml);
    const UUId correlationId;
    const std::shared_ptr<LocalMessage> reply =
        HCI::sendAndWait(UPDATE_SERVICE_TARGET_PREFIX + operation, operation, payload,
                         getReplyTimeoutSeconds(), correlationId);
    return replyText(reply);
}

std::string HCServiceProxyFunctor::replyText(const std::shared_ptr<LocalMessage>& reply) {
    if (!reply) {
        throwStatusError(std::string(UnexpectedErrorMessage));
    }
    const std::string& type = reply->getMessageType();
    const bool success = type == "SUCCESS";
    if (!success && type != "ERROR" && type != "CRITICAL") {
        return {};
    }
    // A reply without a readable XML payload carries no answer: it counts as no reply at all.
    const std::optional<std::string> xml = xmlFromMessage(reply);
    if (!xml) {
        throwStatusError(std::string(UnexpectedErrorMessage));
    }
    if (!success) {
        throw std::logic_error(*xml);
    }
    return *xml;
}

std::string HCServiceProxyFunctor::fillTemplate(const std::string& xmlTemplate,
                                                const ParameterMap& parameters) {
    std::string text = xmlTemplate;
    for (const auto& [name, value] : parameters) {
        replaceAll(text, "{" + name + "}", escapeValue(value));
    }

    // Placeholders no parameter filled are removed, so the service never sees one.
    auto open = text.find('{');
    auto close = open == std::string::npos ? std::string::npos : text.find('}', open);
    while (open != std::string::npos && open > 0 && close != std::string::npos && open < close) {
        const std::string name = text.substr(open + 1, close - open - 1);
        replaceAll(text, "{" + name + "}", "");
        open = text.find('{');
        close = open == std::string::npos ? std::string::npos : text.find('}', open);
    }
    return text;
}

std::string HCServiceProxyFunctor::escapeValue(const std::string& value) {
    std::string escaped;
    escaped.reserve(value.size());
    for (const char c : value) {
        switch (c) {
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            case '&':
                escaped += "&amp;";
                break;
            case '\'':
                escaped += "&apos;";
                break;
            case '"':
                escaped += "&quot;";
                break;
            case '{':
                escaped += "%7B";
                break;
            case '}':
                escaped += "%7D";
                break;
            default:
                escaped += c;
                break;
        }
    }
    return escaped;
}

HCServiceProxyConfigEntry HCServiceProxyFunctor::entryFor(const std::string& key) const {
    if (!config) {
        throw std::logic_error(CONFIGURATION_MISSING_MESSAGE);
    }
    return config->getEntry(key);
}

void HCServiceProxyFunctor::rethrowConverted() {
    try {
        throw;
    } catch (const HCServiceProxyConfigNotFoundException& missing) {
        throwStatusError(missing.what());
    } catch (const std::logic_error& failure) {
        throw std::logic_error(failure);
    } catch (...) {
        throwStatusError(std::string(UnexpectedErrorMessage));
    }
}
