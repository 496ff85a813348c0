// The route of a request, decided once from its path before anything else looks at the request: the
// router picks the receiver by it, the screening picks its rule by it, and the web socket manager finds
// the listener's name by the same mark. Pure; any thread.
#pragma once

#include <string_view>

enum class RequestRoute { ServiceProxy, WebSocket, Resources };

// The marks in a path that name a service call and a web socket, as plain case-sensitive substrings.
inline constexpr std::string_view kServiceCallMark = ".svc";
inline constexpr std::string_view kWebSocketMark = ".ws";

// ".svc" anywhere in the URI selects the service proxy, else ".ws" anywhere the web socket manager, else
// resource storage. The service call wins whatever follows it: "/K/init.svc.ws" is a service call.
inline RequestRoute routeOfUri(std::string_view uri) {
    if (uri.rfind(kServiceCallMark) != std::string_view::npos) return RequestRoute::ServiceProxy;
    if (uri.find(kWebSocketMark) != std::string_view::npos) return RequestRoute::WebSocket;
    return RequestRoute::Resources;
}

// Where the web socket mark of a URI routed to the web socket manager begins; npos for any other route.
inline std::string_view::size_type webSocketMarkOf(std::string_view uri) {
    if (routeOfUri(uri) != RequestRoute::WebSocket) return std::string_view::npos;
    return uri.find(kWebSocketMark);
}
