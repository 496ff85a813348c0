// The request handler for the engine contexts of the fuzz targets that link the engine alone: declines
// every request and error reply, records each EVENT_LOG line (fuzzers are single threaded, one input at
// a time).
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "engine/engine.h"

namespace {
std::vector<std::string> logLines;
}

std::vector<std::string> fuzzsupport::takeLogLines() {
    std::vector<std::string> lines;
    lines.swap(logLines);
    return lines;
}

void* fuzzsupport::recordingHandler(int32_t event, client_connection*, request_details* request) {
    if (event == EVENT_LOG && request != nullptr && request->log_message != nullptr) {
        logLines.emplace_back(request->log_message);
    }
    return nullptr;
}
