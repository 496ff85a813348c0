// Anchors Message's virtual table in one object file.
#include "websocket/Message.h"

Message::~Message() = default;
