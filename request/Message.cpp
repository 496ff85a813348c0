// Anchors Message's virtual table in one object file.
#include "request/Message.h"

Message::~Message() = default;
