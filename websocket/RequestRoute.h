// Which receiver a request's URI goes to: the rule the router applies and the Referer check relies on
// (a typed navigation passes only for what goes to resource storage). Pure; any thread.
#pragma once

#include <string>

enum class RequestRoute { ServiceProxy, WebSocket, Resources };

// ".svc" anywhere in the URI selects the service proxy, else ".ws" anywhere the web socket manager,
// else resource storage. Plain, case-sensitive substring tests.
inline RequestRoute routeOfUri(const std::string& uri) {
    if (uri.rfind(".svc") != std::string::npos) return RequestRoute::ServiceProxy;
    if (uri.find(".ws") != std::string::npos) return RequestRoute::WebSocket;
    return RequestRoute::Resources;
}
