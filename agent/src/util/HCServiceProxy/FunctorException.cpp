// FunctorException: plain-text functor failures.
#include "agent/src/util/HCServiceProxy/FunctorException.h"

#include <utility>

// Owns the failure text, so the pointer what() returns is good while the exception object lives.
FunctorException::FunctorException(std::string message) : message(std::move(message)) {}

const char* FunctorException::what() const noexcept {
    return message.c_str();
}
