// How an update service refuses a request: a status code of its "ERROR" replies and a message
// that names the problem, thrown by the checks and the handlers and turned into the reply in one place
// (handleRequest, OperationDispatch.cpp). No state.
#pragma once

#include <stdexcept>
#include <string>

namespace update_service {

// Status codes of the service's "ERROR" replies (0 is success).
enum StatusCode : int {
    kNoSession = 1,
    kUnknownUpdate = 2,
    kBadArgument = 3,
    kWrongState = 4,
    kEulaNotAccepted = 5,
    kMalformedRequest = 6,
    kUnknownSetting = 7,
    kUnknownOperation = 8,
    // The PackageKit service's: what the package system refuses or cannot do, with its own words.
    kNotSupported = 9,         // the package system cannot do this (roll an update back)
    kBackendUnavailable = 10,  // PackageKit does not answer on the system bus
    kBackendFailed = 11,       // PackageKit refused the request or its transaction failed
    kNotAuthorised = 12,       // polkit did not authorise the request
};

struct ServiceError : std::runtime_error {
    ServiceError(int code, const std::string& message) : std::runtime_error(message), code(code) {}
    int code;
};

}  // namespace update_service
