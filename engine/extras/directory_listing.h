// The HTML index of a directory with sortable columns. Runs on the worker serving the request.
#pragma once

#include <cstddef>

#include "engine/context.h"

// Sends the listing of the directory at path for the request's URI (sort order from the query).
void serve_listing(client_connection* conn, const char* path);

// URL-encodes src for a link: letters, digits and "._-$,;~()" stay, other bytes become "%xx". At most
// dst_len - 1 characters are written.
void url_encode(const char* src, char* dst, size_t dst_len);
