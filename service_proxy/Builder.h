// Builder: makes objects of one functor class for the builder registry, which knows classes only by the
// name getClassName gives. Builders are stateless; the registry owns the ones it keeps.
#pragma once

#include <string>

#include "service_proxy/ReflectiveObject.h"

struct Builder {
    // The name of the class create makes (compared exactly by the registry).
    virtual std::string getClassName() = 0;
    // A new object made with the class's default constructor; the caller owns it.
    virtual ReflectiveObject* create() = 0;
    virtual ~Builder() = default;
};

// The builder of one default-constructible class T under a fixed name.
template <class T>
struct NamedBuilder : Builder {
    explicit NamedBuilder(std::string className) : className(std::move(className)) {}
    std::string getClassName() override { return className; }
    ReflectiveObject* create() override { return new T(); }

  private:
    const std::string className;
};
