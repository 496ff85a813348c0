// The descriptor base: the fields every UI type has.
#include "service_proxy/UIDescriptor.h"

UIDescriptor::UIDescriptor(std::shared_ptr<SessionProperties> sessionProperties)
    : sessionProperties(std::move(sessionProperties)) {}

UIDescriptor::~UIDescriptor() = default;
