// FunctorException: plain-text functor failures.
#include "service_proxy/FunctorException.h"

#include <utility>

FunctorException::FunctorException(std::string message) : message(std::move(message)) {}

const char* FunctorException::what() const noexcept {
    // The pointer stays valid only while this exception object exists and is not assigned to.
    return message.c_str();
}
