// FunctorException: a functor's failure whose text is plain text (not XML), sent to the browser as the
// error reply. Copyable, thrown by value; immutable once made.
#pragma once

#include <exception>
#include <string>

class FunctorException : public std::exception {
  public:
    explicit FunctorException(std::string message);
    const char* what() const noexcept override;

  private:
    std::string message;
};
