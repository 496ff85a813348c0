// UbrixSessionProperties: the session record in its "UbrixSessionProperties" XML form, written with
// the agent's XML writer; a writer failure is logged through UbrixLogger and gives the empty text.
// Not shared across threads.
#pragma once

#include <cstdint>
#include <string>

#include "service_proxy/SessionProperties.h"

class UbrixSessionProperties : public SessionProperties {
  public:
    UbrixSessionProperties();
    ~UbrixSessionProperties() override;

    // <UbrixSessionProperties> with localeCode, connected, identified, userEmail, userName,
    // selfUpdateBehavior in that order; booleans as 1 or 0.
    std::string toXml() override;

    const std::string& getLocaleCode() const { return localeCode; }
    bool isConnected() const { return connected; }
    bool isIdentified() const { return identified; }
    const std::string& getUserEmail() const { return userEmail; }
    const std::string& getUserName() const { return userName; }
    int32_t getSelfUpdateBehavior() const { return selfUpdateBehavior; }

    void setLocaleCode(const std::string& value) { localeCode = value; }
    void setConnected(bool value) { connected = value; }
    void setIdentified(bool value) { identified = value; }
    void setUserEmail(const std::string& value) { userEmail = value; }
    void setUserName(const std::string& value) { userName = value; }
    void setSelfUpdateBehavior(int32_t value) { selfUpdateBehavior = value; }

  private:
    std::string localeCode;
    bool connected = false;
    bool identified = false;
    std::string userEmail;
    std::string userName;
    int32_t selfUpdateBehavior = 0;
};
