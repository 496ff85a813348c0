// SessionProperties: the session record every UI descriptor owns (user's locale, connection and
// identification state, user's e-mail and name, self-update behaviour), writable as XML.
// A record is built and used on the thread that builds its descriptor.
#pragma once

#include <string>

class SessionProperties {
  public:
    // The record as an XML document; the empty text when it cannot be written.
    virtual std::string toXml() = 0;
    virtual ~SessionProperties();
};
