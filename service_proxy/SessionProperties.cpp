// The session record's base: only its destructor lives here.
#include "service_proxy/SessionProperties.h"

SessionProperties::~SessionProperties() = default;
