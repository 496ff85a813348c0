// HCServiceProxyConfigNotFoundException: a key that the operation catalogue does not hold. Its text is
// "Configuration Key (" + key + ") not found!". Copyable, immutable once made.
#pragma once

#include <exception>
#include <string>

class HCServiceProxyConfigNotFoundException : public std::exception {
  public:
    explicit HCServiceProxyConfigNotFoundException(std::string key);
    const char* what() const noexcept override;
    const std::string& getKey() const { return key; }

  private:
    std::string key;
    std::string message;
};
