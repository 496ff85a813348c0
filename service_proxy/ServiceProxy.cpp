// ServiceProxy: from a ".svc" request to one functor call and its typed reply. The UI context check comes
// before the functor lookup, so an unknown session is reported even for an unknown key. Only the functor
// call is guarded; everything else that throws is answered by the front.
#include "service_proxy/ServiceProxy.h"

#include <exception>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "json/Xml2Json.h"
#include "request/RequestRoute.h"
#include "service_proxy/MessageHandler.h"
#include "service_proxy/UIContextHolder.h"
#include "service_proxy/UIDescriptorRegistry.h"

namespace {

constexpr const char* UnknownSessionReply = "<http><error>Unknown or expired session</error></http>";
constexpr const char* UnsupportedUITypeReply =
    "<http><error>Unsupported UI Type. No builder available</error></http>";
constexpr const char* NotImplementedReply = "Not implemented";

// coding 0 keeps the XML; any other coding sends the JSON conversion, made by a converter of its own.
MessagePtr typedReply(int32_t coding, const std::string& text, bool failed) {
    if (coding == 0) {
        return std::make_shared<Message>(failed ? Message::XmlErrorReply : Message::XmlReply, text);
    }
    Xml2Json converter;
    return std::make_shared<Message>(failed ? Message::JsonErrorReply : Message::JsonReply,
                                     converter.convert(text));
}

std::string rawRequestOf(const MessageSenderPtr& sender) {
    return sender == nullptr ? std::string() : sender->getRawRequest();
}

}  // namespace

ServiceProxy& ServiceProxy::getInstance() {
    static ServiceProxy proxy;
    return proxy;
}

ServiceProxy::~ServiceProxy() = default;

void ServiceProxy::registerFunctor(std::string key, FunctorPtr functor) {
    std::lock_guard<std::mutex> guard(lock);
    functors.emplace(std::move(key), std::move(functor));
}

void ServiceProxy::setDefaultUIType(std::string uiType) {
    defaultUIType = std::move(uiType);
}

std::string ServiceProxy::keyFromUri(const std::string& uri) {
    // The route's own test: a URI the router would not send here names no operation.
    if (routeOfUri(uri) != RequestRoute::ServiceProxy) {
        return {};
    }
    const auto last = uri.rfind('/');
    if (last == std::string::npos) {
        return {};
    }
    // When the last "/" opens the URI the backward search starts on it and finds it again.
    const auto before = uri.rfind('/', last == 0 ? 0 : last - 1);
    std::string key = before == std::string::npos ? uri : uri.substr(before + 1);
    const auto suffix = key.rfind(kServiceCallMark);
    if (suffix != std::string::npos) {
        key.erase(suffix);
    }
    return key;
}

ParameterMap ServiceProxy::parseParameters(const std::string& parameters) {
    ParameterMap result;
    if (parameters.empty()) {
        return result;
    }
    // A value is never longer than the whole text, so this buffer always holds it and its terminator.
    std::vector<char> value(parameters.size() + 1);
    std::string::size_type start = 0;
    while (true) {
        const auto end = parameters.find('&', start);
        const std::string piece =
            parameters.substr(start, end == std::string::npos ? std::string::npos : end - start);
        std::string name = piece.substr(0, piece.find('='));
        if (result.find(name) == result.end()) {
            const int length = query_get_value(parameters.data(), parameters.size(), name.c_str(),
                                               value.data(), value.size());
            result.emplace(std::move(name), length < 0 ? std::string() : std::string(value.data(), length));
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return result;
}

void ServiceProxy::serverStarting() {
    HCI::allowWaits();
}

void ServiceProxy::serverStopping() {
    HCI::cancelAllWaits();
}

MessagePtr ServiceProxy::handle(std::string parameters, std::string uri, MessageSenderPtr sender,
                                int32_t coding) {
    const std::string key = keyFromUri(uri);
    ParameterMap parameterMap = parseParameters(parameters);

    UIContextHolder& holder = UIContextHolder::getInstance();
    UIContext context;
    const auto sessionId = parameterMap.find("sessionId");
    if (sessionId != parameterMap.end()) {
        context = holder.getContext(sessionId->second);
        if (!context) {
            return typedReply(coding, UnknownSessionReply, true);
        }
    } else {
        context = holder.getContext(defaultUIType);
        if (!context) {
            context = UIDescriptorRegistry::getInstance().createDescriptor(defaultUIType);
            if (!context) {
                return typedReply(coding, UnsupportedUITypeReply, true);
            }
            holder.putContext(defaultUIType, context);
        }
    }
    if (context->getOutputFormat() != UIDescriptor::OutputFormatDefault) {
        coding = context->getOutputFormat();
    }

    const auto functor = functors.find(key);
    if (functor == functors.end() || !functor->second) {
        return std::make_shared<Message>(Message::HtmlReply, NotImplementedReply);
    }

    std::string result;
    try {
        result = functor->second->execute(parameterMap, key, rawRequestOf(sender));
    } catch (const std::exception& failure) {
        return typedReply(coding, failure.what(), true);
    }
    return typedReply(coding, result, false);
}
