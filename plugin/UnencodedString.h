// A text value the plug-in exports for the agent's use: its copy constructor, destructor and copy
// assignment are the class's only members visible outside the library. The plug-in itself makes none.
// A plain value; not shared between threads.
#pragma once

#include <string>

class __attribute__((visibility("default"))) UnencodedString {
  public:
    explicit UnencodedString(std::string text = std::string()) : text(std::move(text)) {}
    UnencodedString(const UnencodedString& other);
    ~UnencodedString();
    UnencodedString& operator=(const UnencodedString& other);

    const std::string& getText() const { return text; }

  private:
    std::string text;
};
