// The three exported members of UnencodedString, kept out of line so that the library defines them.
#include "plugin/UnencodedString.h"

UnencodedString::UnencodedString(const UnencodedString& other) : text(other.text) {}

UnencodedString::~UnencodedString() = default;

UnencodedString& UnencodedString::operator=(const UnencodedString& other) {
    text = other.text;
    return *this;
}
