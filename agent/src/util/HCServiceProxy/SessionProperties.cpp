// The session record's base: only its destructor lives here.
#include "agent/src/util/HCServiceProxy/SessionProperties.h"

SessionProperties::~SessionProperties() = default;
