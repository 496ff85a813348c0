// Client initialisation: the descriptor of the client's UI type (from the UI contexts), the base request
// with the descriptor's identifiers, and the reliable listener's first waiting event, in one document.
#include "service_proxy/HCInitClientFunctor.h"

#include "json/ReplaceAll.h"
#include "logging/UbrixLogger.h"
#include "service_proxy/FunctorException.h"
#include "service_proxy/ServiceProxy.h"
#include "service_proxy/UIContextHolder.h"
#include "service_proxy/UbrixUIDescriptor.h"
#include "websocket/ReliableListener.h"

namespace {

const char* const kSource = "HCInitClientFunctor";
const char* const kNoDescriptor = "Couldn't find the UbrixUIDescriptor of the UI type.";
const char* const kNotSerialized = "Couldn't serialize the UbrixUIDescriptor.";

}  // namespace

std::string HCInitClientFunctor::execute(ParameterMap parameters, std::string key, std::string request) {
    const auto uiTypeParameter = parameters.find("uitype");
    const std::string uiType = uiTypeParameter != parameters.end()
                                   ? uiTypeParameter->second
                                   : ServiceProxy::getInstance().getDefaultUIType();
    const auto descriptor =
        std::dynamic_pointer_cast<UbrixUIDescriptor>(UIContextHolder::getInstance().getContext(uiType));
    if (!descriptor) throw FunctorException(kNoDescriptor);

    // The browser does not choose its store: whatever it sent is replaced by the descriptor's values.
    parameters["storeid"] = std::to_string(descriptor->getStoreId());
    parameters["affiliateid"] = std::to_string(descriptor->getAffiliateId());

    std::string reply =
        HCServiceProxyFunctor::execute(std::move(parameters), std::move(key), std::move(request));
    replaceAll(reply, "Response", "UbrixSessionProperties");

    // Written before the event is taken, so that a failure here does not use up a waiting event.
    const std::string descriptorXml = descriptor->toXml();
    if (descriptorXml.empty()) {
        UbrixLogger(0, kSource, 4, 65, kNotSerialized);
        throw FunctorException(kNotSerialized);
    }

    const EventPtr event = ReliableListener::getInstance()->takeEvent();
    return "<Response>" + descriptorXml + reply + (event ? event->text : std::string()) + "</Response>";
}
