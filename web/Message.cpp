// Anchors Message's virtual table in one object file.
#include "web/Message.h"

Message::~Message() = default;
