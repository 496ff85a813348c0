// The descriptor base: the fields every UI type has.
#include "agent/src/util/HCServiceProxy/UIDescriptor.h"

UIDescriptor::UIDescriptor(std::shared_ptr<SessionProperties> sessionProperties)
    : sessionProperties(std::move(sessionProperties)) {}

UIDescriptor::~UIDescriptor() = default;
