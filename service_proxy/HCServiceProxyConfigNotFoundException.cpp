// HCServiceProxyConfigNotFoundException: the text is fixed when the exception is made, so what() never
// allocates.
#include "service_proxy/HCServiceProxyConfigNotFoundException.h"

#include <utility>

HCServiceProxyConfigNotFoundException::HCServiceProxyConfigNotFoundException(std::string key)
    : key(std::move(key)), message("Configuration Key (" + this->key + ") not found!") {}

const char* HCServiceProxyConfigNotFoundException::what() const noexcept {
    return message.c_str();
}
