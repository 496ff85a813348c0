// The Content-Type for a file path: extra_mime_types first, then the built-in suffix table, else
// "text/plain". Reads only immutable settings; any thread.
#pragma once

#include "engine/context.h"
#include "engine/options.h"

// The type as a span: it may point into the extra_mime_types setting, which is not zero-terminated there.
text_span mime_type_for(const server_context* ctx, const char* path);
