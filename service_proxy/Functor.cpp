// Functor: the out-of-line destructor anchors the interface's type information in one object file.
#include "service_proxy/Functor.h"

Functor::~Functor() = default;
