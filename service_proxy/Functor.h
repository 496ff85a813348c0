// Functor: the code that answers one kind of service call. ServiceProxy keeps one shared functor per
// catalogue key and calls execute for every request naming that key, from many engine workers at once,
// so implementations keep no per-request state in members.
#pragma once

#include <map>
#include <memory>
#include <string>

// Request parameters, name to value, ordered by name.
using ParameterMap = std::map<std::string, std::string>;

class Functor {
  public:
    // Returns the reply document for the browser. Failures are thrown: a std::logic_error whose text is
    // an XML document, or a FunctorException with plain text. The parameters are the functor's own copy;
    // request is the raw HTTP request of the call.
    virtual std::string execute(ParameterMap parameters, std::string key, std::string request) = 0;
    virtual ~Functor();
};

using FunctorPtr = std::shared_ptr<Functor>;
