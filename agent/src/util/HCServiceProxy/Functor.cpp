// Functor: the out-of-line destructor anchors the interface's type information in one object file.
#include "agent/src/util/HCServiceProxy/Functor.h"

Functor::~Functor() = default;
