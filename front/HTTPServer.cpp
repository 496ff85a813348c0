// The server front: the engine's options, start and stop, and what it gives the engine: the caller check
// the engine makes as it accepts a connection, and the request handler that decides each request's route,
// screens it by that route (this server's own origin, a body of at most 1 MiB), gathers its parameters,
// routes it and writes the typed reply, or lets the engine's own error reply go out once the request passed.
// The engine keeps a connection after the replies it writes itself; every request the front answers ends its
// connection. start and stop run on the host's thread; the caller check on the engine's first loop;
// request_handler on all engine loops and pool threads at once, with only per-request state besides the
// front's settings, which start writes before the engine runs.
#include "front/HTTPServer.h"

#include <atomic>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "engine/engine.h"
#include "front/ContentLength.h"
#include "front/MessageRouter.h"
#include "front/SecurityValidations.h"
#include "logging/UbrixLogger.h"
#include "request/ReceiverRegistry.h"
#include "request/RefererCheck.h"
#include "request/ReplyWriter.h"
#include "request/RequestCarrier.h"
#include "request/RequestRoute.h"
#include "websocket/Socket.h"
#include "websocket/TrafficCounters.h"
#include "websocket/WebSocketMessenger.h"

namespace {

// The front's settings (FrontSettings), written by start before the engine starts, read by the workers
// afterwards; each request's call carries the coding and its Socket the time-out.
std::atomic<bool> referrerCheck{true};
std::atomic<int32_t> responseCoding{1};
std::atomic<int32_t> webSocketTimeout{0};

// The engine only tests the handler's result for null.
const char kHandled[] = "OK";

const char kForbiddenReply[] =
    "HTTP/1.1 403 Forbidden\r\n"
    "Content-Type: text/html; charset=utf-8\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const char kRefererMissingReply[] = "HTTP/1.1 500 Internal Server Error\r\nReferrer: is NULL\r\n\r\n";
// The formatted write holds 511 characters: a longer Referer would cut the reply before its blank line and
// leave the client waiting, so the echoed value stops at 400 characters.
const char kRefererForeignFormat[] = "HTTP/1.1 500 Internal Server Error\r\nReferrer: %.400s\r\n\r\n";
const char kBodyTooLargeReply[] =
    "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const char kNoBodyBufferReply[] =
    "HTTP/1.1 500 Internal Server Error\r\n"
    "Content-Type: text/html; charset=utf-8\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const char kExceptionFormat[] =
    "HTTP/1.1 500 Internal Server Error\r\n"
    "Content-Type: text/html; charset=utf-8\r\nContent-Length: %d\r\nConnection: %s\r\n\r\n";

const char kXmlHead[] =
    "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/xml; charset=utf-8\r\n\r\n";
const char kHtmlHead[] =
    "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html; charset=utf-8\r\n\r\n";
const char kJsonHead[] =
    "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/json; charset=utf-8\r\n\r\n";
const char kJsonErrorFormat[] =
    "HTTP/1.1 500 Internal Server Error\r\n"
    "Connection: close\r\nContent-Length: %d\r\nContent-Type: text/json; charset=utf-8\r\n\r\n";
const char kXmlErrorFormat[] =
    "HTTP/1.1 500 Internal Server Error\r\n"
    "Connection: close\r\nContent-Length: %d\r\nContent-Type: text/xml; charset=utf-8\r\n\r\n";

void* handled() {
    return const_cast<char*>(kHandled);
}

bool isPost(const request_details& request) {
    return request.request_method != nullptr && std::strcmp(request.request_method, "POST") == 0;
}

// The body length a POST declares, judged on the declaration alone, before a byte of the body is read or
// room is taken for it; nothing when the request has been answered (or, without a length, is to close
// without a reply). The length is the engine's reading of the head: a head whose Content-Length is no
// plain count never reaches the front. After a refusal the engine ends the connection, as the reply says.
std::optional<int64_t> acceptedBodyLength(client_connection* connection, const request_details& request) {
    if (request.content_length < 0) return std::nullopt;
    if (request.content_length > kMaxBodyLength) {
        TrafficCounters::count(TrafficCounters::getInstance().refusedTooLarge);
        conn_printf(connection, "%s", kBodyTooLargeReply);
        return std::nullopt;
    }
    return request.content_length;
}

enum class BodyResult { Read, Answered };

// Appends the POST body the engine collected (up to its first NUL) to the parameters, or answers the
// request itself.
BodyResult readPostBody(client_connection* connection, int64_t length, std::string& parameters) {
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[static_cast<size_t>(length) + 1]);
    if (!buffer) {
        conn_printf(connection, "%s", kNoBodyBufferReply);
        return BodyResult::Answered;
    }
    int64_t received = 0;
    for (int n; received < length && (n = conn_read_body(connection, buffer.get() + received,
                                                         static_cast<size_t>(length - received))) > 0;) {
        received += n;
    }
    buffer[static_cast<size_t>(received)] = '\0';
    const std::string body(buffer.get());
    if (!parameters.empty()) parameters += "&";
    parameters += body;
    return BodyResult::Read;
}

// The request's bytes for its receiver. Its headers are not copied: whoever reads them (the Referer
// check here, the web socket handshake) reads the engine's one view of them while the request lasts.
void fillRequest(RequestCarrier& carrier, const request_details& request) {
    // All data_length bytes: a zero byte inside does not end the raw request.
    const bool hasRaw = request.raw_request != nullptr && request.data_length > 0;
    carrier.setRequest(
        hasRaw ? std::string(request.raw_request, static_cast<size_t>(request.data_length)) : std::string(),
        request.head_length, request.data_length);
}

// The request for its receiver: a file needs nothing of it, a service call its raw request, and only a
// web socket request gets a Socket, which serves the connection.
MessageSenderPtr makeSender(client_connection* connection, const request_details& request,
                            RequestRoute route) {
    if (route == RequestRoute::Resources) return nullptr;
    if (route != RequestRoute::WebSocket) {
        auto carrier = std::make_shared<RequestCarrier>();
        fillRequest(*carrier, request);
        return carrier;
    }
    auto socket = std::make_shared<Socket>(webSocketTimeout.load(), connection, responseCoding.load());
    fillRequest(*socket, request);
    socket->setOriginCheck(referrerCheck.load(), static_cast<uint16_t>(request.local_port));
    return socket;
}

// Returns true when the request was not handled (the engine serves the URI as a file).
bool writeReply(client_connection* connection, const Message& message) {
    const std::string content = message.getContent();
    switch (message.getType()) {
        case Message::XmlReply:
            conn_printf(connection, "%s", kXmlHead);
            writeReplyPieces(connection, content);
            return false;
        case Message::HtmlReply:
            conn_printf(connection, "%s", kHtmlHead);
            writeReplyPieces(connection, content);
            return false;
        case Message::ServeFile:
            return true;
        case Message::JsonReply:
            conn_printf(connection, "%s", kJsonHead);
            writeReplyPieces(connection, content);
            return false;
        case Message::JsonErrorReply:
            conn_printf(connection, kJsonErrorFormat, static_cast<int>(content.size()));
            writeReplyPieces(connection, content);
            return false;
        case Message::XmlErrorReply:
            conn_printf(connection, kXmlErrorFormat, static_cast<int>(content.size()));
            writeReplyPieces(connection, content);
            return false;
        default:
            // Type 4 (the web socket receiver wrote its own bytes) and unknown types: nothing to write.
            return false;
    }
}

void writeExceptionReply(client_connection* connection, const std::string& text) {
    conn_printf(connection, kExceptionFormat, static_cast<int>(text.size()), "close");
    writeReplyPieces(connection, text);
}

// The engine raises these two only when it could not read a request out of the head (a head over its
// buffer, one it cannot parse, a target it cannot decode): there is no route and no Referer to screen.
bool isHeadError(int32_t status) {
    return status == 400 || status == 413;
}

// Whether the process at the client end of the connection may use the interface. A failed lookup
// refuses it.
int32_t callerVerdict(const connection_ends& ends) {
    try {
        return SecurityValidations::getInstance()->validate(ends.remote_port, ends.remote_ip, ends.local_ip,
                                                            ends.local_port)
                   ? CALLER_ALLOWED
                   : CALLER_REFUSED;
    } catch (...) {
        return CALLER_REFUSED;
    }
}

// The engine's caller check, as it accepts a connection: a caller of another account is refused before
// its head is awaited, so its connection holds nothing of the user's.
int32_t checkCallerAtAccept(const connection_ends* ends) {
    return callerVerdict(*ends);
}

// The owner of a socket cannot change while it is open: the engine looked the caller up at accept, and
// every request on the connection reuses the verdict it keeps for it. A connection the engine did not
// check is looked up on its first request.
bool passesCallerCheck(client_connection* connection, const request_details& request) {
    int32_t verdict = conn_caller_verdict(connection);
    if (verdict == CALLER_UNCHECKED) {
        verdict =
            callerVerdict({request.remote_ip, request.remote_port, request.local_ip, request.local_port});
        conn_set_caller_verdict(connection, verdict);
    }
    if (verdict == CALLER_ALLOWED) return true;
    conn_printf(connection, "%s", kForbiddenReply);
    return false;
}

// A person who typed "localhost" lands on the same target on this server's own origin. 307, not a
// permanent redirect: a browser keeps a 301 or 308 for good, and would go on sending localhost:PORT to
// 127.0.0.1:PORT after this agent moved to another port and something else (the user's own dev server)
// serves there. The target may be longer than one formatted write holds.
void writeOwnOriginRedirect(client_connection* connection, const request_details& request) {
    const std::string reply =
        "HTTP/1.1 307 Temporary Redirect\r\nLocation: " +
        ownOriginLocation(request.uri != nullptr ? request.uri : "/", request.query_string,
                          static_cast<uint16_t>(request.local_port)) +
        "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    conn_write(connection, reply.data(), reply.size());
}

// The Referer rule for the route decided for the request; writes the refusal when it fails, and says
// how it decided in verdict.
bool passesRefererCheck(client_connection* connection, const request_details& request, RequestRoute route,
                        const char*& verdict) {
    RefererCheckRequest check;
    check.method = request.request_method;
    check.route = route;
    check.upgrade = isWebSocketUpgrade(conn_get_header(connection, "Upgrade"));
    check.referer = conn_get_header(connection, "Referer");
    check.host = conn_get_header(connection, "Host");
    check.secFetchSite = conn_get_header(connection, "Sec-Fetch-Site");
    check.secFetchMode = conn_get_header(connection, "Sec-Fetch-Mode");
    check.ownPort = static_cast<uint16_t>(request.local_port);
    switch (checkReferer(check)) {
        case RefererVerdict::Pass:
            return true;
        case RefererVerdict::Missing:
            verdict = "refused: no Referer";
            TrafficCounters::count(TrafficCounters::getInstance().refusedReferer);
            conn_printf(connection, "%s", kRefererMissingReply);
            return false;
        case RefererVerdict::Foreign: {
            verdict = "refused: a foreign Referer";
            TrafficCounters::count(TrafficCounters::getInstance().refusedReferer);
            // The one line of this connection: the refusal ends it.
            const std::string line = std::string("Refusing a request of a foreign origin: Referer [") +
                                     std::string(check.referer).substr(0, 400) + "]";
            conn_log_limited(connection, LIMITED_FOREIGN_ORIGIN, line.c_str());
            conn_printf(connection, kRefererForeignFormat, check.referer);
            return false;
        }
        case RefererVerdict::Redirect:
            verdict = "redirected to this server's own origin";
            writeOwnOriginRedirect(connection, request);
            return false;
    }
    return false;
}

// The checks a request passes before anything of its body is read, in their order: the calling process,
// this server's own origin by the request's route, a POST's declared length. true when it passed;
// otherwise it has been answered. verdict says which way it went, for the request's trace.
bool passesScreening(client_connection* connection, const request_details& request, RequestRoute route,
                     const char*& verdict) {
    verdict = "refused: the caller runs as another account";
    if (!passesCallerCheck(connection, request)) return false;
    if (referrerCheck.load() && !passesRefererCheck(connection, request, route, verdict)) return false;
    verdict =
        request.content_length > kMaxBodyLength ? "refused: a body over 1 MiB" : "refused: no Content-Length";
    if (isPost(request) && !acceptedBodyLength(connection, request).has_value()) return false;
    verdict = "passed";
    return true;
}

const char* routeName(RequestRoute route) {
    switch (route) {
        case RequestRoute::ServiceProxy:
            return "service call";
        case RequestRoute::WebSocket:
            return "web socket";
        case RequestRoute::Resources:
            break;
    }
    return "file";
}

// At debug, one line per screened request: its method, path, route and the screening's verdict, at the
// refusals' rate.
void traceScreening(client_connection* connection, const request_details& request, RequestRoute route,
                    const char* verdict) {
    if (!UbrixLogger::debugEnabled()) return;
    const std::string line = std::string(request.request_method != nullptr ? request.request_method : "-") +
                             " " + std::string(request.uri != nullptr ? request.uri : "-").substr(0, 400) +
                             ": route " + routeName(route) + ", " + verdict;
    conn_log_limited(connection, LIMITED_REQUEST_TRACE, line.c_str());
}

void* handleRequest(int32_t event, client_connection* connection, request_details& request) {
    // The engine's logging connection has no peer. Its lines (start-up failures, clients the access list
    // refuses) go to the plug-in's own log, as the engine runs without an error log file of its own.
    if (request.remote_ip == 0) {
        if (event == EVENT_LOG && request.log_message != nullptr) {
            if (request.log_level == LOG_LEVEL_DEBUG)
                UBRIX_LOG_DEBUG(request.log_message);
            else
                UBRIX_LOG_ERROR(request.log_message);
        }
        return handled();
    }
    // The access log's line of a request, when it is on: one line per request, to the agent's own
    // logger for it, which rotates it.
    if (event == EVENT_LOG && request.log_level == LOG_LEVEL_ACCESS && request.log_message != nullptr) {
        LoggerCache::getInstance().getLogger("access")->logLevel5(request.log_message);
        return handled();
    }
    // Any other line about a client's request is written nowhere (a client could fill the disk with
    // them). It may come in the middle of a reply, so nothing is screened or written for it.
    if (event == EVENT_LOG) return handled();
    // A head the engine could not read passes the one check that needs no head; then its error goes out.
    if (event == EVENT_ERROR_REPLY && isHeadError(request.status_code))
        return passesCallerCheck(connection, request) ? nullptr : handled();

    // Decided once from the path: the screening and the router both follow it.
    const RequestRoute route = MessageRouter::routeOf(request.uri != nullptr ? request.uri : "");

    // A request is screened as soon as its head is whole, before the engine collects its body. Once it
    // passed, the engine goes on with the body, or its error reply (a missing file, a range it cannot
    // serve, an HTTP version it does not speak) goes out as the engine writes it.
    if (event != EVENT_NEW_REQUEST) {
        const char* verdict = "";
        const bool passed = passesScreening(connection, request, route, verdict);
        if (event == EVENT_REQUEST_HEAD || !passed) traceScreening(connection, request, route, verdict);
        if (!passed) return handled();
        return event == EVENT_REQUEST_HEAD || event == EVENT_ERROR_REPLY ? nullptr : handled();
    }
    // A web socket upgrade is counted by its handshake, which may still refuse it for its Origin.
    if (route != RequestRoute::WebSocket)
        TrafficCounters::count(TrafficCounters::getInstance().requestsServed);

    MessageRouter router(responseCoding.load());
    std::string parameters = request.query_string != nullptr ? request.query_string : "";
    std::string uri = request.uri != nullptr ? request.uri : "";
    if (isPost(request)) {
        // The head's screening accepted this length; the engine has collected the body since.
        const std::optional<int64_t> length = acceptedBodyLength(connection, request);
        if (!length || readPostBody(connection, *length, parameters) == BodyResult::Answered)
            return handled();
    }

    try {
        MessagePtr reply = router.route(route, std::move(parameters), std::move(uri),
                                        makeSender(connection, request, route));
        if (reply && writeReply(connection, *reply)) return nullptr;
    } catch (const std::exception& error) {
        writeExceptionReply(connection, error.what());
    } catch (...) {
        // Nothing may unwind into the engine's worker, which would end the process.
        writeExceptionReply(connection, "Unknown exception");
    }
    return handled();
}

// Files are answered by the engine on the connection's loop; a service call waits for the update service
// and a web socket's handshake for its listener, so both go to the engine's pool.
int32_t requestMayWait(const request_details* request) {
    return MessageRouter::routeOf(request->uri != nullptr ? request->uri : "") != RequestRoute::Resources;
}

// The handler this front gives the engine it starts.
void* request_handler(int32_t event, client_connection* connection, request_details* request) {
    if (event == EVENT_TLS_SETUP || request == nullptr) return nullptr;
    void* result = handled();
    try {
        result = handleRequest(event, connection, *request);
    } catch (const std::exception& error) {
        writeExceptionReply(connection, error.what());
    } catch (...) {
        writeExceptionReply(connection, "Unknown exception");
    }
    // A request the front answered itself, or left without an answer, ends its connection: its replies
    // end at the close or say "Connection: close". Only what the engine writes (files and its own error
    // replies) keeps a connection by the engine's keep-alive rule.
    if (result != nullptr && event != EVENT_LOG) conn_end_after_reply(connection);
    return result;
}

}  // namespace

void HTTPServer::start(FrontSettings settings, std::string port, std::string accessList,
                       std::string documentRoot, bool accessLog) {
    // A second start without a stop would otherwise lose the running engine it cannot stop any more.
    if (engine_ != nullptr) stop();

    referrerCheck.store(settings.referrerCheck);
    responseCoding.store(settings.responseCoding);
    webSocketTimeout.store(settings.webSocketTimeout);
    WebSocketMessenger::getInstance().resume();
    ReceiverRegistry::getInstance().serverStarting();

    const std::string numThreads = std::to_string(50);
    // The interface's scripts, string files and images under the types browsers expect today; the
    // engine's own table still answers every other suffix.
    const char* const interfaceMimeTypes = ".js=text/javascript,.json=application/json,.svg=image/svg+xml";
    // clang-format off
    const char* options[] = {
        "listening_ports", port.c_str(),
        "num_threads", numThreads.c_str(),
        "access_control_list", accessList.c_str(),
        "document_root", documentRoot.c_str(),
        "enable_directory_listing", "no",
        "index_files", "index.html",
        "ssi_extensions", "",
        "cgi_extensions", "",
        "extra_mime_types", interfaceMimeTypes,
        // A browser fetches the interface's files over few connections; the front's own replies still
        // end theirs (request_handler).
        "enable_keep_alive", "yes",
        // The engine offers each access line to the handler, which writes it to the agent's access
        // logger (in the log folder, rotated like the others); the name is never opened as a file.
        accessLog ? "access_log_file" : nullptr, "access.log",
        nullptr};
    // clang-format on
    const server_callbacks callbacks{request_handler, checkCallerAtAccept, kForbiddenReply, requestMayWait};
    engine_ = server_start(options, &callbacks);
}

void HTTPServer::stop() {
    WebSocketMessenger::getInstance().halt();
    // The receivers let their waiting workers go now (the service proxy answers its calls still waiting
    // for the update service with the unexpected-error reply): the engine stop waits for every worker,
    // and a service that never answers would hold it for the time-out.
    ReceiverRegistry::getInstance().serverStopping();
    if (engine_ != nullptr) {
        server_stop(engine_);
        engine_ = nullptr;
    }
}

ServerCounts HTTPServer::counts() const {
    ServerCounts counts;
    if (engine_ != nullptr) {
        server_counts engine{};
        server_get_counts(engine_, &engine);
        counts.connections = engine.connections_open;
        counts.refusedAccessList = engine.refused_access_list;
        counts.refusedCaller = engine.refused_caller;
    }
    const TrafficCounters& traffic = TrafficCounters::getInstance();
    counts.webSockets = traffic.webSocketsOpen.load(std::memory_order_relaxed);
    counts.requestsServed = traffic.requestsServed.load(std::memory_order_relaxed);
    counts.refusedReferer = traffic.refusedReferer.load(std::memory_order_relaxed);
    counts.refusedOrigin = traffic.refusedOrigin.load(std::memory_order_relaxed);
    counts.refusedTooLarge = traffic.refusedTooLarge.load(std::memory_order_relaxed);
    return counts;
}
