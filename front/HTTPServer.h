// The server front: starts the embedded engine with its fixed options, its request handler and its caller
// check (made as the engine accepts a connection), and stops it. The handler (in HTTPServer.cpp) decides
// the request's route, screens the Referer by that route, gathers the parameters, routes the request and
// writes the receiver's typed reply; an error the engine raises for a request that passed goes out as the
// engine writes it. start and stop run on the host's thread; the handler runs on every engine worker at
// once and keeps only per-request state besides the settings start stored.
#pragma once

#include <cstdint>
#include <string>

#include "ServerStatus.h"

struct server_context;

// What the front does with the requests beside what it asks of the engine, given by the plug-in at start.
struct FrontSettings {
    // Off only when the configuration says so: then no Referer or Origin is screened.
    bool referrerCheck = true;
    // The response coding every receiver call carries: 1 converts replies and events from XML to JSON.
    int32_t responseCoding = 1;
    // Seconds a web socket may go without traffic before it is ended; 0 for never.
    int32_t webSocketTimeout = 0;
};

class HTTPServer {
  public:
    HTTPServer() = default;
    // Does not stop a running engine: the owner calls stop first.
    virtual ~HTTPServer() = default;
    HTTPServer(const HTTPServer&) = delete;
    HTTPServer& operator=(const HTTPServer&) = delete;

    // Stores the front's settings, lets web socket loops run again, tells the registered receivers and
    // starts the engine. A failed engine start is not reported: the front is then simply without an engine.
    // With accessLog, the engine's access log goes to the agent's "access" logger (access.log).
    void start(FrontSettings settings, std::string port, std::string accessList, std::string documentRoot,
               bool accessLog = false);
    // Halts the web socket loops (they end their connections before this returns), tells the registered
    // receivers so that they let waiting workers go, then stops the engine if one runs.
    void stop();

    // What the server has done so far: the engine's counts (connections, refusals at accept) and the
    // plug-in's (requests, web sockets, refusals by the screening). Any thread while the engine runs.
    ServerCounts counts() const;

    // True while an engine started by start runs.
    bool isRunning() const { return engine_ != nullptr; }

  private:
    server_context* engine_ = nullptr;
};
