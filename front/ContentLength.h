// The largest body the front reads. The declared length itself is the engine's reading of the head
// (request_details::content_length), the one reading the engine, the front and the web socket handshake
// share. Pure; any thread.
#pragma once

#include <cstdint>

// The largest body the front reads (1 MiB). The interface's largest form is a few KiB; a longer
// declaration is refused before anything is read, so that one request cannot make the agent reserve
// room for whatever it announces.
inline constexpr int64_t kMaxBodyLength = int64_t{1} << 20;
